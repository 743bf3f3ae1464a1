# tevo_add_test(<name> LABEL <subsystem> SOURCES <files...> LIBS <targets...>)
# Builds one GoogleTest executable and registers each of its tests with CTest under the subsystem's
# label. Every test case runs in its own process, so a test that boots a handheld never shares it.
set(TEVO_GTEST_SOURCE_DIR "" CACHE PATH "Build GoogleTest/GoogleMock from these sources instead of using the installed ones")
if(TEVO_GTEST_SOURCE_DIR)
  # A cross build cannot link the host's libraries: build the shipped sources for the target.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${TEVO_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    target_compile_options(${lib} PRIVATE -w)  # not our code: its warnings are not ours to fix
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# A cross build runs its tests under the emulator; a test that starts a target program itself (a
# child process, tevo-sim) finds the emulator's command line in TEVO_TEST_EMULATOR. Test
# registrations add TEVO_TEST_PROPERTIES to their properties.
set(TEVO_TEST_PROPERTIES "")
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " tevo_emulator_words)
  set(TEVO_TEST_PROPERTIES ENVIRONMENT "TEVO_TEST_EMULATOR=${tevo_emulator_words}")
endif()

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
  # run that never ends, and is stopped with a report of every thread. A parameterised test is
  # named by its case's name (or index), not its printed value: those are bytes and addresses.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${TEVO_TEST_PROPERTIES}
               ENVIRONMENT_MODIFICATION "TEVO_SIM_TIME_LIMIT_SECONDS=set:3600"
    TEST_PREFIX "${T_LABEL}.")
endfunction()
