# Precompiled headers: the parts of the standard library and of protobuf that nearly every translation unit
# reads (and GoogleTest for the tests) are parsed once per build instead of once per unit. The lists stay
# short on purpose: GCC instantiates the pending templates of every precompiled header in every unit, so a
# header that most units do not read (gRPC, nlohmann/json, gmock) costs more than it saves.
# Two carrier targets build them, one with the libraries' flags (-fPIC) and one with the test programs'
# (-fPIE); yv_library and yv_test reuse theirs. A unit compiled with other flags than its carrier gets a
# -Winvalid-pch warning (an error with YV_WERROR), so a mismatch cannot pass unnoticed.
# Only the headers of libraries whose definitions every user shares are in the lists (no fmt, spdlog, toml++
# or Boost: their users carry definitions that others do not).
# Unity builds (YV_UNITY_BATCH sources to a unit) for every library, program, test and benchmark: a target's
# sources read the same headers, and instantiate the same templates, once per batch. Each source is included
# by its own path, so diagnostics and sanitizer reports still name its file and line.
# With ccache, precompiled headers need CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,
# include_file_ctime; the compiler launcher sets it, so cached builds keep hitting.
# Unity builds are on by default (8 sources a unit; -DYV_UNITY_BATCH=0 compiles one unit per source);
# precompiled headers are off (-DYV_PCH=ON): with GCC and unity units there are few units left to share a
# header. clang reads a precompiled header lazily, so its lists also hold gRPC, JSON and gmock, and the
# sanitizer build of scripts/test.sh (clang) turns them on: about a third of its CPU.
option(YV_PCH "Precompiled headers for the libraries and tests" OFF)
set(YV_UNITY_BATCH 8 CACHE STRING "Sources per unit of a unity build (0: no unity build)")
# A build folder configured while the default was 0 takes the new default once (its cache still says 0);
# a value set after that is kept.
if(NOT DEFINED YV_UNITY_DEFAULT AND EXISTS ${CMAKE_BINARY_DIR}/CMakeCache.txt AND YV_UNITY_BATCH STREQUAL "0")
  set_property(CACHE YV_UNITY_BATCH PROPERTY VALUE 8)
endif()
set(YV_UNITY_DEFAULT 8 CACHE INTERNAL "The default of YV_UNITY_BATCH this build folder was configured with")
# A unity unit fails to compile when two of its sources define the same file-local name. Targets
# in YV_UNITY_SKIP and sources in YV_UNITY_SKIP_SOURCES are compiled one unit per source (found by compiling
# the whole ASan, TSan and fuzz builds with YV_UNITY_BATCH=8). Renaming the helper is the other cure.
set(YV_UNITY_SKIP
  # the trader API stand-in, its front and the adapter's editions repeat file-local helpers across sources
  ctpapi ctpapi_se ctpapi_se_sim ctp_front ctp_front_test yv_platsim
  kestrion_ctp_se kestrion_ctp_se_sim kestrion_ctp_legacy)
set(YV_UNITY_SKIP_SOURCES
  broker/session_store_test.cc
  platform/core/auth/rpc_door_test.cc
  platform/core/base/order_sizing_test.cc
  platform/core/base/order_split_test.cc
  platform/core/cache/current_tick_with_polling_test.cc
  platform/data-serv/history_client.cc
  term/group_service.cc
  platform/tradegw/model/write_behind_cache_test.cc
  platform/performance/serv/updater_test.cc
  tests/tradegw_rest_test.cc
  tests/tradegw_remote_test.cc
  tests/kestrion_serve_test.cc
  tests/risk_rest_test.cc
)
if(YV_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(YV_PCH OFF)
endif()

set(YV_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional> <string>
  <string_view> <utility> <vector>
  <google/protobuf/arena.h> <google/protobuf/extension_set.h> <google/protobuf/generated_enum_reflection.h>
  <google/protobuf/generated_message_reflection.h> <google/protobuf/generated_message_util.h>
  <google/protobuf/io/coded_stream.h> <google/protobuf/map.h> <google/protobuf/map_entry.h>
  <google/protobuf/map_field_inl.h> <google/protobuf/message.h> <google/protobuf/metadata_lite.h>
  <google/protobuf/repeated_field.h> <google/protobuf/unknown_field_set.h> <google/protobuf/empty.pb.h>
  <google/protobuf/timestamp.pb.h>)
set(YV_PCH_TEST_HEADERS ${YV_PCH_HEADERS} <gtest/gtest.h>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang reads a precompiled header's declarations only when a unit uses them, so the heavy ones go in too.
  list(APPEND YV_PCH_HEADERS <grpcpp/grpcpp.h> <nlohmann/json.hpp>)
  set(YV_PCH_TEST_HEADERS ${YV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()

if(YV_PCH)
  if(CCACHE_PROGRAM)
    set(launcher env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
                 ${CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  endif()
  set(deps protobuf::libprotobuf gRPC::grpc++ nlohmann_json::nlohmann_json Threads::Threads)
  add_library(yv_pch_lib STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/carrier.cc)
  target_link_libraries(yv_pch_lib PRIVATE ${deps})
  target_precompile_headers(yv_pch_lib PRIVATE ${YV_PCH_HEADERS})
  if(YV_BUILD_TESTS)
    add_executable(yv_pch_test ${PROJECT_SOURCE_DIR}/cmake/pch/carrier.cc)
    target_link_libraries(yv_pch_test PRIVATE ${deps} GTest::gmock GTest::gtest_main)
    target_precompile_headers(yv_pch_test PRIVATE ${YV_PCH_TEST_HEADERS})
  endif()
endif()

# yv_use_pch(target lib|test): the target's C++ units start from the carrier's precompiled headers.
# The carriers' headers read _REENTRANT, which -pthread defines, so every user compiles with -pthread too.
function(yv_use_pch target kind)
  if(YV_PCH)
    target_precompile_headers(${target} REUSE_FROM yv_pch_${kind})
    target_link_libraries(${target} PRIVATE Threads::Threads)
    target_compile_options(${target} PRIVATE -pthread)  # clang refuses the header without it
  endif()
endfunction()

# yv_use_unity(target): the target's sources are compiled YV_UNITY_BATCH to a unit, except those in
# YV_UNITY_SKIP_SOURCES (paths from the repository root), which are compiled alone.
function(yv_use_unity target)
  if(NOT YV_UNITY_BATCH GREATER 0 OR target IN_LIST YV_UNITY_SKIP)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${YV_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC takes every source after a unit's first for a header and warns when a class of it holds a type
    # from its anonymous namespace; the one-source-per-unit builds keep the warning for real headers.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE)
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${path})
    if(path IN_LIST YV_UNITY_SKIP_SOURCES)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
