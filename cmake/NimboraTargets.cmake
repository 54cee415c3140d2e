# Helpers that give every target of ours the same warnings, sanitizers and layout.

set(NIMBORA_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 reports a false -Wrestrict inside libstdc++'s std::string when it inlines
    # operator+(const char*, std::string&&) or insert() at -O2/-O3 in C++20 (GCC bugs 105329 and
    # 105651: "memcpy accessing 9223372036854775810 or more bytes ... may overlap"). Any string
    # concatenation can raise it, so the warning is off for this compiler only.
    list(APPEND NIMBORA_WARNINGS -Wno-restrict)
endif()

# Compiles go through ccache when it is installed; its cache is the user's (ccache's default,
# ~/.cache/ccache or $XDG_CACHE_HOME/ccache). A launcher given on the command line wins.
find_program(NIMBORA_CCACHE ccache)
if(NIMBORA_CCACHE)
    foreach(lang C CXX)
        if(NOT CMAKE_${lang}_COMPILER_LAUNCHER)
            set(CMAKE_${lang}_COMPILER_LAUNCHER ${NIMBORA_CCACHE})
        endif()
    endforeach()
endif()

# The linker: empty for the compiler's default (GNU ld), or "lld" or "gold", which link the large
# test programs faster (lld: a third of GNU ld's time for an ASan test program, two thirds in
# Release); scripts/test picks lld when it is installed.
set(NIMBORA_LINKER "" CACHE STRING "Linker passed as -fuse-ld=<linker>: empty, 'lld' or 'gold'")
if(NIMBORA_LINKER)
    add_link_options(-fuse-ld=${NIMBORA_LINKER})
endif()

if(NIMBORA_SANITIZE)
    string(REPLACE ";" "," _nimbora_san "${NIMBORA_SANITIZE}")
    add_compile_options(-fsanitize=${_nimbora_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=${_nimbora_san})
    if("address" IN_LIST NIMBORA_SANITIZE)
        # The sanitizers' metadata of every global and type gives a position-independent test
        # program over a million relative relocations, which the loader applies at each start (most
        # of a test process's start-up time); programs linked at a fixed address start without them.
        add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
    endif()
endif()

# nimbora_test_code_options(): for the folders of the tests, their support and the benchmarks.
# Their own code goes without UndefinedBehaviorSanitizer, whose checks take a third of their
# compile time (GoogleTest's and Qt's templates instantiated in every file): the code under test
# keeps every check, and the test code keeps AddressSanitizer, which has to see both sides of a
# container or a buffer that they share.
macro(nimbora_test_code_options)
    if("undefined" IN_LIST NIMBORA_SANITIZE)
        add_compile_options(-fno-sanitize=undefined)
    endif()
endmacro()

# nimbora_apply_warnings(<target>): our own code builds warning-free.
function(nimbora_apply_warnings target)
    target_compile_options(${target} PRIVATE ${NIMBORA_WARNINGS})
endfunction()

# nimbora_library(<name> [SOURCES ...] [DEPS ...] [PUBLIC_DEPS ...])
# Without SOURCES, every .cpp in the calling folder belongs to the library.
# Headers are included by their path from the source root ("core/runtime/Foo.h").
function(nimbora_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
    if(NOT ARG_SOURCES)
        file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    endif()
    if(NOT ARG_SOURCES)
        # A subsystem whose code is still headers only.
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
        target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS} ${ARG_DEPS} Threads::Threads)
        return()
    endif()
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} Threads::Threads PRIVATE ${ARG_DEPS})
    nimbora_apply_warnings(${name})
    nimbora_check_includes(${name})
endfunction()

# nimbora_check_includes(<target>): every header of the target's folder compiled alone, as a file
# of its own that includes nothing else, with the target's include paths, definitions and warnings:
# a header that leans on an include made before it fails here, which a unity build's batches would
# hide. The source files themselves are compiled only in batches: every build of the project
# (scripts/run and scripts/test) batches them the same way. Syntax only: nothing is generated. The
# checks are built by the target "include_check" only, not by default.
# NIMBORA_INCLUDE_CHECK_PRECOMPILED, when a folder sets it, names system headers that every check
# of the folder starts from, precompiled once per target: the GUI's headers each took some three
# seconds in QtCore's object and string headers alone, three quarters of the whole check. What
# those headers declare is then not checked for in the folder's headers; everything else is.
add_custom_target(include_check)
function(nimbora_check_includes target)
    file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    if(NOT files)
        return()
    endif()
    set(units)
    foreach(file IN LISTS files)
        file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${file})
        string(MAKE_C_IDENTIFIER "${path}" unit)
        set(unit ${CMAKE_CURRENT_BINARY_DIR}/include_check/${unit}.cpp)
        file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${path}\"\n")
        list(APPEND units ${unit})
    endforeach()
    set(check ${target}_include_check)
    add_library(${check} OBJECT EXCLUDE_FROM_ALL ${units})
    # The target's own include paths and definitions, those its libraries give it, and the folder
    # of the files moc and uic write.
    target_include_directories(${check} PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>
                               ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/include)
    target_compile_definitions(${check} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
    target_link_libraries(${check} PRIVATE $<TARGET_PROPERTY:${target},LINK_LIBRARIES>)
    target_compile_options(${check} PRIVATE ${NIMBORA_WARNINGS})
    # On the checks alone: a precompiled header is compiled for real.
    set_source_files_properties(${units} PROPERTIES COMPILE_OPTIONS -fsyntax-only)
    if(NIMBORA_INCLUDE_CHECK_PRECOMPILED)
        target_precompile_headers(${check} PRIVATE ${NIMBORA_INCLUDE_CHECK_PRECOMPILED})
    endif()
    set_target_properties(${check} PROPERTIES UNITY_BUILD OFF AUTOMOC OFF AUTOUIC OFF)
    # Generated headers (messages, forms, settings, moc's files) exist once the target's own rules
    # have run.
    add_dependencies(${check} ${target})
    add_dependencies(include_check ${check})
endfunction()

# nimbora_test(<name> [DEPS ...] [LABELS ...] [SOURCES ...] [MAIN <library>] [OWN_MAIN]
#              [CASE_SUITES ...])
# One executable per test folder (every *_test.cpp in it without SOURCES);
# its tests are registered with CTest (nimbora_discover_tests), labelled with the folder's name.
# The program's main() comes from GoogleTest, from the library MAIN, or, with
# OWN_MAIN, from one of its SOURCES.
function(nimbora_test name)
    cmake_parse_arguments(ARG "OWN_MAIN" "MAIN" "DEPS;LABELS;SOURCES;CASE_SUITES" ${ARGN})
    if(NOT ARG_SOURCES)
        file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    endif()
    if(NOT ARG_SOURCES)
        return()
    endif()
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    add_executable(${name} ${ARG_SOURCES})
    if(ARG_MAIN)
        set(main ${ARG_MAIN})
    elseif(NOT ARG_OWN_MAIN)
        set(main GTest::gtest_main)
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} nimbora_testsupport_core GTest::gmock ${main})
    nimbora_apply_warnings(${name})
    # The tests' own code is compiled with light optimisation in the optimised builds; the code
    # under test keeps its build type's. This takes about 40% off the test programs' compile time.
    target_compile_options(${name} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O1>)
    # Under the sanitizers the tests' own code carries no debug information: a report still names
    # each of its frames' functions, the code under test keeps its files and lines, and a failed
    # expectation prints its own. The sanitizer test programs compile about a tenth faster.
    if(NIMBORA_SANITIZE)
        target_compile_options(${name} PRIVATE -g0)
    endif()
    if(NIMBORA_UNITY_TESTS)
        set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
    endif()
    # A test program's batches hold twice the libraries' files: its files share GoogleTest's and
    # Qt's heavy headers, which a batch parses once (a tenth to a fifth less compile time than
    # batches of 16).
    get_target_property(unity ${name} UNITY_BUILD)
    if(unity)
        set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 32)
    endif()
    nimbora_discover_tests(${name} LABELS ${folder} ${ARG_LABELS} CASE_SUITES ${ARG_CASE_SUITES})
endfunction()

# nimbora_discover_tests(<program> LABELS ... [CASE_SUITES ...]): registers the program's tests
# with CTest after each link, with a bound of 300 s per test: one CTest test per GoogleTest case,
# or with NIMBORA_TESTS_PER_SUITE one per suite, except for the CASE_SUITES, whose cases need a
# process each (see NimboraSuiteTests.cmake).
option(NIMBORA_TESTS_PER_SUITE "One CTest test per GoogleTest suite instead of one per case" OFF)
set(NIMBORA_SUITE_TESTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/NimboraSuiteTests.cmake)
function(nimbora_discover_tests name)
    cmake_parse_arguments(ARG "" "" "LABELS;CASE_SUITES" ${ARGN})
    if(NOT NIMBORA_TESTS_PER_SUITE)
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
        return()
    endif()
    set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
    string(REPLACE ";" "," labels "${ARG_LABELS}")
    string(REPLACE ";" "," case_suites "${ARG_CASE_SUITES}")
    add_custom_command(TARGET ${name} POST_BUILD
        BYPRODUCTS ${ctest_file}
        COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${name}>
                -D TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR} -D TEST_LABELS=${labels}
                -D TEST_TIMEOUT=300 -D CASE_SUITES=${case_suites} -D DISCOVERY_TIMEOUT=60
                -D LONG_SUITES_FILE=${PROJECT_SOURCE_DIR}/tests/long-suites.txt
                -D CTEST_FILE=${ctest_file}
                -P ${NIMBORA_SUITE_TESTS_SCRIPT}
        VERBATIM)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake)
    file(WRITE ${include_file}
        "if(EXISTS \"${ctest_file}\")\n"
        "  include(\"${ctest_file}\")\n"
        "else()\n"
        "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# nimbora_benchmark(<name> SOURCES ... DEPS ... [SMOKE_ENV <VARIABLE=value> ...]): a Google
# Benchmark program, registered with CTest under the label "bench" as a brief smoke run: every
# measure once through, with the small sizes SMOKE_ENV sets through the program's own variables
# (a run by hand keeps the program's defaults).
function(nimbora_benchmark name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;SMOKE_ENV" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
    nimbora_apply_warnings(${name})
    add_test(NAME ${name} COMMAND ${name} --benchmark_min_time=0.01)
    set_tests_properties(${name} PROPERTIES LABELS bench TIMEOUT 600)
    if(ARG_SMOKE_ENV)
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_SMOKE_ENV}")
    endif()
endfunction()
