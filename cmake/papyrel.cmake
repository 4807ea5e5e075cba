# papyrel_library(<target> DIRS <dir>... [RECURSE] DEPS <target>...)
# One static library per area of the source tree; every .cpp below the listed folders joins it.
function(papyrel_library target)
  cmake_parse_arguments(ARG "RECURSE" "" "DIRS;DEPS;EXCLUDE" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    if(ARG_RECURSE)
      file(GLOB_RECURSE found CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
    else()
      file(GLOB found CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
    endif()
    list(APPEND sources ${found})
  endforeach()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ex}")
  endforeach()
  if(NOT sources)
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  papyrel_warnings(${target})
endfunction()

function(papyrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
endfunction()

# Test code is held to warnings as errors: a warning there has more than once been a broken fixture.
function(papyrel_test_warnings target)
  papyrel_warnings(${target})
  target_compile_options(${target} PRIVATE -Werror)
endfunction()

# papyrel_test(<area> [RECURSE] DEPS <target>... [SLOW <pattern>...]): the sources of tests/<area>/
# (and, with RECURSE, of the folders below it) into one GoogleTest program. The tests that SLOW names
# (GoogleTest filter patterns, e.g. "Suite.Name" or "Prefix/Suite.*") carry the label "slow", so
# that `ctest -LE slow` is a quick run; every test is registered exactly once either way. A test's
# time limit only stops a hung test, so it lies far beyond what a busy machine makes the test take:
# 10 minutes, 30 for the slow ones (their work is minutes of a core's time).
function(papyrel_test area)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS;SLOW" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${area}/*.cpp")
  else()
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${area}/*.cpp")
  endif()
  if(NOT sources)
    return()
  endif()
  set(target "test_${area}")
  # Every test program scrubs its environment before main (keys removed, no .env read by the host).
  add_executable(${target} ${sources} "${CMAKE_SOURCE_DIR}/tests/support/environment/scrub_environment.cpp")
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} papyrel_test_support GTest::gtest GTest::gmock)
  target_compile_definitions(${target} PRIVATE
    PAPYREL_TESTDATA_DIR="${PAPYREL_TESTDATA_DIR}"
    PAPYREL_BINARY="$<TARGET_FILE:papyrel>"
    PAPYREL_PDF_WORKER_BINARY="$<TARGET_FILE:papyrel-pdf-worker>"
    PAPYREL_TEST_PDF_WORKER_BINARY="$<TARGET_FILE:papyrel-test-pdf-worker>"
    PAPYREL_RESOURCES_DIR="${PAPYREL_TEST_RESOURCES}"
    PAPYREL_BUILD_RESOURCES_DIR="${PAPYREL_BUILD_RESOURCES}"
    PAPYREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  papyrel_test_warnings(${target})
  # PDF jobs run in the worker programs (PAPYREL_PDF_WORKER names the one a test program starts).
  add_dependencies(${target} papyrel-pdf-worker papyrel-test-pdf-worker)
  if(ARG_SLOW)
    list(JOIN ARG_SLOW ":" slow)
    gtest_discover_tests(${target} TEST_FILTER "-${slow}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
    gtest_discover_tests(${target} TEST_FILTER "${slow}" TEST_LIST ${target}_SLOW_TESTS DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 1800 LABELS slow)
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endif()
endfunction()
