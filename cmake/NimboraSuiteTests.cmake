# Registers a GoogleTest program with CTest as one test per test suite: each runs the program with
# --gtest_filter=<suite>.*, so a suite's tests share one process instead of starting one each (a
# sanitizer build spends a third of a second or more on every process start). Run after the link:
#   cmake -D TEST_EXECUTABLE=<program> -D TEST_WORKING_DIR=<dir> -D TEST_LABELS=<label,label...>
#         -D TEST_TIMEOUT=<seconds per test> -D CASE_SUITES=<suite,suite...>
#         -D CTEST_FILE=<file to write> -D DISCOVERY_TIMEOUT=<seconds> -P NimboraSuiteTests.cmake
# The suites in CASE_SUITES keep one process per test case, named <suite>.<case> as before: their
# cases leave state behind in the process that a later case of the suite trips over.
# A suite's bound is the per-test bound times its number of tests, at most three per-test bounds:
# a hung test still ends the run in reasonable time. A fresh clone has no timings of an earlier run
# to order by, so the order comes from COST: the long suites that LONG_SUITES_FILE lists (lines
# "<suite or suite.case> <seconds>") first, longest first, then suites with more tests.
cmake_minimum_required(VERSION 3.25)

execute_process(
    COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${TEST_WORKING_DIR}"
    TIMEOUT ${DISCOVERY_TIMEOUT}
    OUTPUT_VARIABLE output
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${output}")
endif()

# Lines: "<suite>.[  # TypeParam = ...]" and "  <test>[  # GetParam() = ...]".
string(REPLACE ";" "\\;" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(suites)
foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
        set(suite "${CMAKE_MATCH_1}")
        list(APPEND suites "${suite}")
        set(tests_${suite})
    elseif(line MATCHES "^  ([^ ]+)" AND DEFINED suite)
        list(APPEND tests_${suite} "${CMAKE_MATCH_1}")
    endif()
endforeach()

# seconds_<name>: the figure of each long suite or case.
if(DEFINED LONG_SUITES_FILE)
    file(STRINGS "${LONG_SUITES_FILE}" long_lines REGEX "^[^# ]+ [0-9]+$")
    foreach(line IN LISTS long_lines)
        string(REPLACE " " ";" fields "${line}")
        list(GET fields 0 long_name)
        list(GET fields 1 long_seconds)
        set(seconds_${long_name} ${long_seconds})
    endforeach()
endif()
# cost(<variable> <name> <count>): ahead of every short suite for a long one.
macro(cost variable name count)
    if(DEFINED seconds_${name})
        math(EXPR ${variable} "1000 + ${seconds_${name}}")
    else()
        set(${variable} ${count})
    endif()
endmacro()

string(REPLACE "," ";" labels "${TEST_LABELS}")
string(REPLACE "," ";" case_suites "${CASE_SUITES}")
math(EXPR most "${TEST_TIMEOUT} * 3")
set(script "")
# add(<name> <filter> <timeout> <cost>)
macro(add name filter timeout cost)
    string(APPEND script
        "add_test([=[${name}]=] [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${filter}]=])\n"
        "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [=[${TEST_WORKING_DIR}]=]"
        " TIMEOUT ${timeout} COST ${cost} LABELS [=[${labels}]=])\n")
endmacro()
foreach(suite IN LISTS suites)
    list(LENGTH tests_${suite} count)
    if(suite IN_LIST case_suites)
        foreach(test IN LISTS tests_${suite})
            cost(case_cost "${suite}.${test}" 1)
            add("${suite}.${test}" "${suite}.${test}" ${TEST_TIMEOUT} ${case_cost})
        endforeach()
        continue()
    endif()
    math(EXPR timeout "${TEST_TIMEOUT} * ${count}")
    if(timeout GREATER most)
        set(timeout ${most})
    endif()
    cost(suite_cost "${suite}" ${count})
    add("${suite}" "${suite}.*" ${timeout} ${suite_cost})
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
