# Helpers that keep one library per source folder, each on its floor, and one test binary per test folder.

set(ORVO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# The folders under src/, bottom to top, set once by orvo_set_floors() in src/CMakeLists.txt.
# A library may link only libraries of the folders below its own.
function(orvo_set_floors)
  set_property(GLOBAL PROPERTY ORVO_FLOORS ${ARGN})
endfunction()

# The floor (index in the list) of a folder given relative to src/; -1 when it has none.
function(orvo_floor_of folder out)
  get_property(floors GLOBAL PROPERTY ORVO_FLOORS)
  list(FIND floors "${folder}" index)
  set(${out} ${index} PARENT_SCOPE)
endfunction()

# orvo_library(<name> SOURCES <files>... [DEPS <targets>...])
# The static library of the calling folder; its sources are listed, never globbed.
function(orvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orvo_library(${name}): unexpected arguments '${ARG_UNPARSED_ARGUMENTS}'; "
                        "write orvo_library(${name} SOURCES <files>... DEPS <targets>...)")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "orvo_library(${name}): list its source files after SOURCES")
  endif()
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  orvo_floor_of("${folder}" floor)
  if(floor EQUAL -1)
    message(FATAL_ERROR "orvo_library(${name}): the folder src/${folder} has no floor; "
                        "add it to the floor list in src/CMakeLists.txt")
  endif()

  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE ${ORVO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES ORVO_FOLDER "${folder}" ORVO_FLOOR ${floor})
  set_property(GLOBAL APPEND PROPERTY ORVO_LIBRARIES ${name})
endfunction()

# Stops the configure step when a library links one of its own floor or a higher one, however
# the link was added (DEPS or a later target_link_libraries).
function(orvo_check_layers)
  get_property(libraries GLOBAL PROPERTY ORVO_LIBRARIES)
  get_property(floors GLOBAL PROPERTY ORVO_FLOORS)
  set(problems "")
  foreach(library IN LISTS libraries)
    get_target_property(floor ${library} ORVO_FLOOR)
    get_target_property(folder ${library} ORVO_FOLDER)
    get_target_property(direct ${library} LINK_LIBRARIES)
    get_target_property(interface ${library} INTERFACE_LINK_LIBRARIES)
    set(links "")
    foreach(item IN LISTS direct interface)
      # Private links of a static library appear as $<LINK_ONLY:x>.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      if(item AND TARGET ${item})
        list(APPEND links ${item})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES links)
    get_target_property(pending ${library} ORVO_PENDING_UPWARD_LINKS)
    foreach(dependency IN LISTS links)
      if(pending AND dependency IN_LIST pending)
        message(WARNING "${library} still links ${dependency} upward; remove that link and its "
                        "ORVO_PENDING_UPWARD_LINKS entry once the code no longer needs it")
        continue()
      endif()
      get_target_property(dependencyFloor ${dependency} ORVO_FLOOR)
      if(NOT dependencyFloor STREQUAL "dependencyFloor-NOTFOUND" AND dependencyFloor GREATER_EQUAL floor)
        get_target_property(dependencyFolder ${dependency} ORVO_FOLDER)
        string(APPEND problems "\n  ${library} (src/${folder}) links ${dependency} (src/${dependencyFolder})")
      endif()
    endforeach()
  endforeach()
  if(problems)
    list(JOIN floors " < " order)
    message(FATAL_ERROR "Layer violation: a library may link only libraries on a lower floor.${problems}\n"
                        "Floors, bottom to top: ${order}\n"
                        "Move the shared code down, or hand the upper service in through a constructor.")
  endif()
endfunction()

# orvo_test(<name> SOURCES <files>... [DEPS <targets>...] [ENV <VAR=value>...] [SERIAL])
function(orvo_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVO_WARNINGS})
  # gtest_main supplies main() unless the test defines its own (e.g. with a Qt application).
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orvo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # RUN_SERIAL goes first: the environment list's own semicolons split it into several items, and
  # whatever follows them is not read as the property it names.
  set(props)
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  # A skipped test (no Secret Service, no gost engine) shows as skipped, not as passed.
  list(APPEND props ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ORVO_SOURCE_DATA_DIR=${ORVO_SOURCE_DATA_DIR};${ARG_ENV}"
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
