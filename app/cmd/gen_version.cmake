# Writes the build constants: cmake -DSRC=<repo> -DIN=<template> -DOUT=<file> -DVERSION=<x.y.z> -P gen_version.cmake
# Run on every build, so the build time is the time of the build; the output is rewritten only when it changes.
execute_process(COMMAND git -C "${SRC}" rev-parse HEAD
                OUTPUT_VARIABLE YV_GIT_HASH OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT YV_GIT_HASH MATCHES "^[0-9a-f]+$")
  set(YV_GIT_HASH "0000000000000000000000000000000000000000")
endif()
string(TIMESTAMP now "%Y-%m-%dT%H:%M:%S.%f")
# Hundredths of a second: "2019-12-20T14:44:22.61".
string(SUBSTRING "${now}" 0 22 YV_BUILD_TIME)
set(YV_VERSION "${VERSION}")
configure_file("${IN}" "${OUT}.tmp" @ONLY)
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
