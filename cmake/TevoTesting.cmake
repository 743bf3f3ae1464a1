# tevo_add_test(<name> LABEL <subsystem> SOURCES <files...> LIBS <targets...>)
# Builds one GoogleTest executable and registers each of its tests with CTest under the subsystem's
# label. Every test case runs in its own process, so a test that boots a handheld never shares it.
find_package(GTest REQUIRED)
include(GoogleTest)

function(tevo_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "tevo_add_test(${name}) needs a LABEL")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # Tests run on the simulation's virtual clock; a test whose simulated time passes an hour is a
  # run that never ends, and is stopped with a report of every thread.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ENVIRONMENT "TEVO_SIM_TIME_LIMIT_SECONDS=3600"
    TEST_PREFIX "${T_LABEL}.")
endfunction()
