# yv_library(name SOURCES ... [DEPS ...]): one library per folder, includes from the repository root.
function(yv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${YV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  yv_use_pch(${name} lib)
  yv_use_unity(${name})
endfunction()

# yv_executable(name SOURCES ... [DEPS ...])
function(yv_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${YV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  yv_use_unity(${name})
endfunction()

# yv_test(name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [SERIAL]): a GoogleTest binary. Its cases are
# listed when ctest starts, and each test suite becomes one ctest entry "name/Suite" that runs the suite's
# cases in one process (cmake/YvTestSuites.cmake), so a suite-level fixture starts its servers once.
# TIMEOUT (default 600 s) bounds each suite's run; SERIAL runs its suites alone.
function(yv_test name)
  if(NOT YV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${YV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  yv_use_pch(${name} test)
  yv_use_unity(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # Tests find the built programs and the source tree's fixtures through these (environment and definitions).
  target_compile_definitions(${name} PRIVATE YV_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                             YV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(serial FALSE)
  if(ARG_SERIAL)  # heavy load tests run alone, so the rest of the suite does not starve them
    set(serial TRUE)
  endif()
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"if(EXISTS [==[$<TARGET_FILE:${name}>]==])
  if(NOT EXISTS [==[${tests_file}]==] OR
     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[$<TARGET_FILE:${name}>]==] OR
     NOT [==[${tests_file}]==] IS_NEWER_THAN \${CMAKE_CURRENT_LIST_FILE})
    include([==[${PROJECT_SOURCE_DIR}/cmake/YvTestSuites.cmake]==])
    yv_write_suite_tests(EXECUTABLE [==[$<TARGET_FILE:${name}>]==] NAME [==[${name}]==]
                         CTEST_FILE [==[${tests_file}]==] WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==]
                         TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT [==[YV_BINARY_DIR=${PROJECT_BINARY_DIR}]==]
                         LABELS ${ARG_LABELS} RUN_SERIAL ${serial})
  endif()
  include([==[${tests_file}]==])
else()
  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# yv_bench(name SOURCES ... [DEPS ...]): a Google Benchmark program under bench/, never run by ctest.
function(yv_bench name)
  if(NOT YV_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${YV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  yv_use_unity(${name})
endfunction()

# yv_proto_library(name PROTOS a.proto ... [SHARED] [IMPORT_DIRS dir ...] [DEPS target ...]
#                  [MESSAGES_ONLY file.pb.cc ...]): the messages and gRPC stubs of this folder's schemas,
# generated into ${CMAKE_CURRENT_BINARY_DIR}/gen and included by their flat names ("account.pb.h").
# A schema's outputs depend on exactly the schemas it imports (protoc writes a dependency file). The
# generated sources are compiled YV_PROTO_BATCH schemas to a translation unit, so the protobuf and gRPC
# headers are read, and their templates emitted, once per batch instead of once per file; MESSAGES_ONLY
# names further generated .pb.cc files (schemas the caller generates) to batch with them.
set(YV_PROTO_BATCH 6 CACHE STRING "Schemas per translation unit of generated code (1: one unit per schema)")
function(yv_proto_library name)
  cmake_parse_arguments(ARG "SHARED" "" "PROTOS;IMPORT_DIRS;DEPS;MESSAGES_ONLY" ${ARGN})
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${gen_dir})
  set(import_flags -I${CMAKE_CURRENT_SOURCE_DIR})
  foreach(dir IN LISTS ARG_IMPORT_DIRS)
    list(APPEND import_flags -I${dir})
  endforeach()
  list(APPEND import_flags -I${YV_GOOGLEAPIS_DIR} -I${Protobuf_INCLUDE_DIR})

  set(generated)
  set(units)  # per schema: its generated sources, ";"-joined as "|"
  foreach(pb_cc IN LISTS ARG_MESSAGES_ONLY)
    list(APPEND units ${pb_cc})
  endforeach()
  foreach(proto IN LISTS ARG_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    # In the order protoc's dependency file names them: Ninja takes a command whose dependency file does not
    # start with its first output for out of date, and would run protoc, and recompile every user of the
    # schema, on every build.
    set(outs ${gen_dir}/${stem}.grpc.pb.cc ${gen_dir}/${stem}.grpc.pb.h ${gen_dir}/${stem}.pb.cc ${gen_dir}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${outs}
      COMMAND protobuf::protoc ${import_flags} --cpp_out=${gen_dir} --grpc_out=${gen_dir}
              --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
              --dependency_out=${gen_dir}/${stem}.d ${CMAKE_CURRENT_SOURCE_DIR}/${proto}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${proto} protobuf::protoc gRPC::grpc_cpp_plugin
      DEPFILE ${gen_dir}/${stem}.d
      COMMENT "protoc ${proto}" VERBATIM)
    list(APPEND generated ${outs})
    list(APPEND units "${gen_dir}/${stem}.pb.cc|${gen_dir}/${stem}.grpc.pb.cc")
  endforeach()

  set(batch ${YV_PROTO_BATCH})
  if(NOT batch GREATER 0)
    set(batch 1)
  endif()
  # Each batch first reads every header the generated sources use, then each source with the two names
  # that protoc gives file scope in every .pb.cc renamed for that source.
  set(preamble "// Generated by yv_proto_library: compiles several schemas' generated sources as one unit.\n")
  foreach(header google/protobuf/descriptor.h google/protobuf/extension_set.h
                 google/protobuf/generated_message_reflection.h google/protobuf/io/coded_stream.h
                 google/protobuf/reflection_ops.h google/protobuf/wire_format.h google/protobuf/wire_format_lite.h
                 grpcpp/impl/channel_interface.h grpcpp/impl/client_unary_call.h
                 grpcpp/impl/codegen/server_callback_handlers.h grpcpp/impl/rpc_service_method.h
                 grpcpp/impl/service_type.h grpcpp/server_context.h grpcpp/support/async_stream.h
                 grpcpp/support/async_unary_call.h grpcpp/support/client_callback.h
                 grpcpp/support/message_allocator.h grpcpp/support/method_handler.h
                 grpcpp/support/server_callback.h grpcpp/support/sync_stream.h)
    string(APPEND preamble "#include <${header}>\n")
  endforeach()
  list(LENGTH units count)
  set(batch_sources)
  set(index 0)
  set(number 0)
  while(index LESS count)
    set(headers "")
    set(body "")
    set(taken 0)
    while(index LESS count AND taken LESS batch)
      list(GET units ${index} unit)
      string(REPLACE "|" ";" files "${unit}")
      foreach(file IN LISTS files)
        get_filename_component(file_name ${file} NAME)
        string(MAKE_C_IDENTIFIER ${file_name} id)
        string(REGEX REPLACE "\\.cc$" ".h" header ${file})
        string(APPEND headers "#include \"${header}\"\n")
        string(APPEND body "#define schemas schemas_${id}\n#define file_default_instances file_default_instances_${id}\n"
                           "#include \"${file}\"\n#undef schemas\n#undef file_default_instances\n")
      endforeach()
      math(EXPR index "${index} + 1")
      math(EXPR taken "${taken} + 1")
    endwhile()
    set(batch_cc ${gen_dir}/${name}_batch${number}.cc)
    file(GENERATE OUTPUT ${batch_cc} CONTENT "${preamble}${headers}${body}")
    list(APPEND batch_sources ${batch_cc})
    math(EXPR number "${number} + 1")
  endwhile()

  if(ARG_SHARED)
    add_library(${name} SHARED ${batch_sources} ${generated} ${ARG_MESSAGES_ONLY})
  else()
    add_library(${name} STATIC ${batch_sources} ${generated} ${ARG_MESSAGES_ONLY})
  endif()
  # The generated files are compiled through the batches; listing them orders protoc before the compiles.
  set_source_files_properties(${generated} ${ARG_MESSAGES_ONLY} PROPERTIES HEADER_FILE_ONLY TRUE)
  target_include_directories(${name} SYSTEM PUBLIC ${gen_dir})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} protobuf::libprotobuf gRPC::grpc++)
  if(YV_FUZZ)
    # The fuzz targets exercise our own parsing and binding; the generated code only has to be there, and
    # unoptimised it builds in a third of the time.
    target_compile_options(${name} PRIVATE -O0 -g0)
  endif()
  if(YV_SANITIZE)
    # No undefined-behaviour checks in protoc's output (address checks stay): with them a shared schema
    # library carries a million relocations instead of fifty thousand, and every program of the sanitizer
    # build, each test and stand-in process, spends its start binding them.
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()
