# Helpers that keep one library per source folder and one test binary per test folder.

set(ORVO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# orvo_library(<name> [DEPS <targets>...])
# Builds every .cpp of the calling folder (not its subfolders) into one static library.
function(orvo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE ${ORVO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY ORVO_LIBRARIES ${name})
endfunction()

# orvo_test(<name> SOURCES <files>... [DEPS <targets>...] [ENV <VAR=value>...] [SERIAL])
function(orvo_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVO_WARNINGS})
  # gtest_main supplies main() unless the test defines its own (e.g. with a Qt application).
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orvo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # A skipped test (no Secret Service, no gost engine) shows as skipped, not as passed.
  set(props ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ORVO_SOURCE_DATA_DIR=${ORVO_SOURCE_DATA_DIR};${ARG_ENV}"
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
