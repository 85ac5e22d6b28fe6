# Run by ctest before the tests, through the include file that yv_test writes for each test binary: lists
# the binary's cases (--gtest_list_tests) and writes one ctest entry per test suite, "<binary>/<Suite>",
# which runs that suite's cases in one process (--gtest_filter=<Suite>.*). A suite-level fixture (a
# platform stand-in, a server) thus starts once per suite, and the suite pays the process start-up once.
#
# yv_write_suite_tests(EXECUTABLE path NAME binary CTEST_FILE file WORKING_DIR dir TIMEOUT seconds
#                      [ENVIRONMENT text] [LABELS label ...] [RUN_SERIAL TRUE])
function(yv_write_suite_tests)
  cmake_parse_arguments(ARG "" "EXECUTABLE;NAME;CTEST_FILE;WORKING_DIR;TIMEOUT;ENVIRONMENT;RUN_SERIAL" "LABELS"
                        ${ARGN})
  execute_process(COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests
                  WORKING_DIRECTORY "${ARG_WORKING_DIR}"
                  TIMEOUT 300
                  OUTPUT_VARIABLE output
                  ERROR_VARIABLE error
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${ARG_EXECUTABLE} failed (${result}):\n${output}\n${error}")
  endif()

  # Suite lines start in the first column ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."), their
  # cases follow indented by two spaces.
  string(REPLACE ";" "," output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(suites)
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      if(suite MATCHES "(^|/)DISABLED_")
        set(suite "")
      else()
        list(APPEND suites "${suite}")
        set(cases_${suite} 0)
      endif()
    elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
      if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
        math(EXPR cases_${suite} "${cases_${suite}} + 1")
      endif()
    endif()
  endforeach()

  set(content "# Written by cmake/YvTestSuites.cmake from the test list of ${ARG_EXECUTABLE}\n")
  set(labels "")
  if(ARG_LABELS)
    list(JOIN ARG_LABELS "\\;" labels)
    set(labels " LABELS [==[${labels}]==]")
  endif()
  set(serial "")
  if(ARG_RUN_SERIAL)
    set(serial " RUN_SERIAL TRUE")
  endif()
  foreach(suite IN LISTS suites)
    if(cases_${suite} EQUAL 0)
      continue()
    endif()
    set(test "${ARG_NAME}/${suite}")
    string(APPEND content
           "add_test([==[${test}]==] [==[${ARG_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
           "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${ARG_WORKING_DIR}]==]"
           " TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT [==[${ARG_ENVIRONMENT}]==]${labels}${serial})\n")
  endforeach()
  file(WRITE "${ARG_CTEST_FILE}" "${content}")
endfunction()
