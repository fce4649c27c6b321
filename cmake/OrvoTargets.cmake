# Helpers that keep one library per source folder, each on its floor, and one test binary per test folder.

set(ORVO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a unit of several files every file counts as a header, and GCC would warn about each
  # coroutine frame that holds a type of a file's own anonymous namespace.
  list(APPEND ORVO_WARNINGS -Wno-subobject-linkage)
endif()
# CI turns every warning into an error (scripts/test), so that none lands; a local build only warns.
option(ORVO_WERROR "Treat compiler warnings as errors" OFF)
if(ORVO_WERROR)
  list(APPEND ORVO_WARNINGS -Werror)
endif()

# The folders under src/, bottom to top, set once by orvo_set_floors() in src/CMakeLists.txt.
# A library may link only libraries of the folders below its own.
function(orvo_set_floors)
  set_property(GLOBAL PROPERTY ORVO_FLOORS ${ARGN})
endfunction()

# orvo_allow_libraries(<folder> <outside libraries>...): what the folder's library may link outside
# the agent's own libraries (Qt modules, OpenSSL, ...). A folder without an entry may link none.
function(orvo_allow_libraries folder)
  set_property(GLOBAL PROPERTY ORVO_ALLOWED_LIBRARIES_${folder} ${ARGN})
endfunction()

# orvo_plain_floors(<folder>...): the folders of plain C++. They include no Qt header and link no
# Qt library, not even through the libraries below them (the native messaging host, which every
# browser start loads, sits above the first Qt floor and must stay off it).
function(orvo_plain_floors)
  set_property(GLOBAL PROPERTY ORVO_PLAIN_FLOORS ${ARGN})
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
    foreach(dependency IN LISTS links)
      get_target_property(dependencyFloor ${dependency} ORVO_FLOOR)
      if(NOT dependencyFloor STREQUAL "dependencyFloor-NOTFOUND" AND dependencyFloor GREATER_EQUAL floor)
        get_target_property(dependencyFolder ${dependency} ORVO_FOLDER)
        string(APPEND problems "\n  ${library} (src/${folder}) links ${dependency} (src/${dependencyFolder})")
      endif()
    endforeach()
  endforeach()
  orvo_check_outside_links(problems)
  orvo_check_plain_links(problems)
  orvo_check_includes("${PROJECT_SOURCE_DIR}/src" problems)
  if(problems)
    list(JOIN floors " < " order)
    message(FATAL_ERROR "Layer violation: a library may link only libraries on a lower floor and the outside "
                        "libraries its floor allows (orvo_allow_libraries in src/CMakeLists.txt); a file may "
                        "include only headers of its own folder or of lower floors.${problems}\n"
                        "Floors, bottom to top: ${order}\n"
                        "Move the shared code down, or hand the upper service in through a constructor.")
  endif()
endfunction()

# Appends to <problems> every outside library an orvo_ library links without its folder allowing it.
function(orvo_check_outside_links out_var)
  get_property(libraries GLOBAL PROPERTY ORVO_LIBRARIES)
  set(found "${${out_var}}")
  foreach(library IN LISTS libraries)
    get_target_property(folder ${library} ORVO_FOLDER)
    get_property(allowed GLOBAL PROPERTY ORVO_ALLOWED_LIBRARIES_${folder})
    get_target_property(direct ${library} LINK_LIBRARIES)
    get_target_property(interface ${library} INTERFACE_LINK_LIBRARIES)
    set(links "")
    foreach(item IN LISTS direct interface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      if(item AND NOT item MATCHES "-NOTFOUND$")
        list(APPEND links "${item}")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES links)
    foreach(item IN LISTS links)
      if(TARGET ${item})
        get_target_property(floor ${item} ORVO_FLOOR)
        if(NOT floor STREQUAL "floor-NOTFOUND")
          continue() # one of ours: the floor check above judges it
        endif()
      endif()
      if(NOT item IN_LIST allowed)
        string(APPEND found "\n  ${library} (src/${folder}) links ${item}, which src/${folder} may not link")
      endif()
    endforeach()
  endforeach()
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

# Appends to <problems> every Qt library a plain floor's library links, directly or through the
# libraries it links.
function(orvo_check_plain_links out_var)
  get_property(libraries GLOBAL PROPERTY ORVO_LIBRARIES)
  get_property(plain GLOBAL PROPERTY ORVO_PLAIN_FLOORS)
  set(found "${${out_var}}")
  foreach(library IN LISTS libraries)
    get_target_property(folder ${library} ORVO_FOLDER)
    if(NOT folder IN_LIST plain)
      continue()
    endif()
    # Walks the links breadth first, remembering through which of our libraries each was reached.
    set(queue ${library})
    set(seen ${library})
    while(queue)
      list(POP_FRONT queue current)
      get_target_property(direct ${current} LINK_LIBRARIES)
      get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
      foreach(item IN LISTS direct interface)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
        if(NOT item OR item MATCHES "-NOTFOUND$" OR item IN_LIST seen)
          continue()
        endif()
        list(APPEND seen ${item})
        if(item MATCHES "^(Qt6|QCoro6)::")
          set(through "")
          if(NOT current STREQUAL library)
            set(through " through ${current}")
          endif()
          string(APPEND found "\n  ${library} (src/${folder}) links ${item}${through}, but src/${folder} is plain C++")
        elseif(TARGET ${item})
          get_target_property(itemFloor ${item} ORVO_FLOOR)
          if(NOT itemFloor STREQUAL "itemFloor-NOTFOUND")
            list(APPEND queue ${item})
          endif()
        endif()
      endforeach()
    endwhile()
  endforeach()
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

# The floor folder a path relative to src/ lies in (the longest floor that is a prefix of its
# folder), or the path's first folder when no floor holds it.
function(orvo_folder_of path out)
  get_property(floors GLOBAL PROPERTY ORVO_FLOORS)
  get_filename_component(dir "${path}" DIRECTORY)
  set(best "")
  foreach(floor IN LISTS floors)
    string(LENGTH "${floor}" length)
    string(LENGTH "${best}" bestLength)
    if((dir STREQUAL floor OR dir MATCHES "^${floor}/") AND length GREATER bestLength)
      set(best "${floor}")
    endif()
  endforeach()
  if(NOT best)
    string(REGEX REPLACE "/.*" "" best "${dir}")
  endif()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# The names of Qt's widget headers (QWidget, QStyle, QtWidgets, ...), read from the folder of them
# that Qt6::Widgets hands its users.
function(orvo_widget_headers out)
  set(names "")
  if(TARGET Qt6::Widgets)
    get_target_property(dirs Qt6::Widgets INTERFACE_INCLUDE_DIRECTORIES)
    foreach(dir IN LISTS dirs)
      if(dir MATCHES "/QtWidgets/?$" AND IS_DIRECTORY "${dir}")
        file(GLOB headers RELATIVE "${dir}" "${dir}/Q*")
        list(APPEND names ${headers})
      endif()
    endforeach()
  endif()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Appends to <problems> every #include "..." or <...> of our own folders under <source_dir> (src/)
# that reaches up: a file may include headers of its own folder and of lower floors; a folder on no
# floor (extension/) only its own; a folder whose floor may not link Qt includes no Qt header, and
# one whose floor may not link Qt6::Widgets no widget header (the view models build no widget).
# Files directly in src/ (the program's main) sit above every floor.
function(orvo_check_includes source_dir out_var)
  get_property(floors GLOBAL PROPERTY ORVO_FLOORS)
  set(found "${${out_var}}")
  orvo_widget_headers(widgetHeaders)
  # A floor may use Qt when it or a floor below it may link a Qt module, unless it is plain C++.
  get_property(plain GLOBAL PROPERTY ORVO_PLAIN_FLOORS)
  set(qtFloor -1)
  set(index 0)
  foreach(floor IN LISTS floors)
    get_property(allowed GLOBAL PROPERTY ORVO_ALLOWED_LIBRARIES_${floor})
    if(qtFloor EQUAL -1 AND allowed MATCHES "(^|;)(Qt6|QCoro6)::")
      set(qtFloor ${index})
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  file(GLOB_RECURSE files RELATIVE "${source_dir}" "${source_dir}/*.h" "${source_dir}/*.hpp" "${source_dir}/*.cpp")
  foreach(file IN LISTS files)
    if(NOT file MATCHES "/")
      continue()
    endif()
    orvo_folder_of("${file}" folder)
    list(FIND floors "${folder}" floor)
    set(withoutQt FALSE)
    if(floor GREATER -1 AND (qtFloor EQUAL -1 OR floor LESS qtFloor OR folder IN_LIST plain))
      set(withoutQt TRUE)
    endif()
    get_property(allowed GLOBAL PROPERTY ORVO_ALLOWED_LIBRARIES_${folder})
    set(withoutWidgets FALSE)
    if(floor GREATER -1 AND NOT "Qt6::Widgets" IN_LIST allowed)
      set(withoutWidgets TRUE)
    endif()
    file(STRINGS "${source_dir}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      # <platform/X.h> reaches the same header as "platform/X.h" (src/ is on the include path): an
      # angle include whose first folder is one of src/ is ours, a system header's is not.
      set(ownAngle FALSE)
      if(line MATCHES "#[ \t]*include[ \t]*<([^>/]+)/[^>]*>")
        if(IS_DIRECTORY "${source_dir}/${CMAKE_MATCH_1}")
          set(ownAngle TRUE)
        endif()
      endif()
      if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"" OR ownAngle)
        string(REGEX REPLACE "^[^\"<]*[\"<]([^\">]+)[\">].*$" "\\1" header "${line}")
        if(ownAngle)
          set(shown "<${header}>")
        else()
          set(shown "\"${header}\"")
        endif()
        if(NOT header MATCHES "/")
          continue() # a header beside the file
        endif()
        orvo_folder_of("${header}" headerFolder)
        list(FIND floors "${headerFolder}" headerFloor)
        if(headerFolder STREQUAL folder)
          continue()
        endif()
        if(floor EQUAL -1 OR headerFloor EQUAL -1 OR headerFloor GREATER floor)
          string(APPEND found "\n  src/${file} includes ${shown} (src/${headerFolder})")
        endif()
      elseif(withoutQt AND line MATCHES "#[ \t]*include[ \t]*<((Q|qcoro|QCoro|Qt)[^>]*)>")
        string(APPEND found "\n  src/${file} includes <${CMAKE_MATCH_1}>, but src/${folder} may not link Qt")
      elseif(withoutWidgets AND line MATCHES "#[ \t]*include[ \t]*<(QtWidgets/[^>]*|Q[^>/]*)>")
        set(header "${CMAKE_MATCH_1}")
        if(header MATCHES "^QtWidgets/" OR header IN_LIST widgetHeaders)
          string(APPEND found "\n  src/${file} includes <${header}>, a widget header, but src/${folder} may not link "
                              "Qt6::Widgets")
        endif()
      endif()
    endforeach()
  endforeach()
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

# orvo_test(<name> SOURCES <files>... [DEPS <targets>...] [LABELS <areas>...] [SERIAL] [FAST_UNWIND])
# LABELS: the areas (docs/TESTING.md) whose machinery some of the binary's tests drive, for
# `ctest -L <area>`; every test of the sanitizer build is labelled "sanitizer" as well.
# FAST_UNWIND: under the sanitizers, allocation stacks are taken by frame pointers. The default,
# the full unwinder, lets the leak suppressions match frames inside libraries built without frame
# pointers (OpenSSL's per-thread state, left when a worker thread ends) but costs about twenty
# times more per allocation; binaries that allocate much and run OpenSSL in no worker thread take
# the fast one.
function(orvo_test name)
  cmake_parse_arguments(ARG "SERIAL;FAST_UNWIND;RECORDS_ANSWERS" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVO_WARNINGS})
  # Left out of this build (tests/CMakeLists.txt): the target stays for the folder's own settings,
  # but is neither built nor run here.
  orvo_test_runs_here(${name} here)
  if(NOT here)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  # ctest (and the discovery of its tests) starts it through the guard that fails a test leaving
  # a process or a temporary file behind.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ORVO_TEST_GUARD}")
  add_dependencies(${name} orvo_test_guard)
  # main() is support/TestMain.cpp's; what a binary needs before its tests run is a TestMain of its own.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orvo_test_main orvo_test_support GTest::gtest GTest::gmock)
  if(ORVO_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM orvo_test_main)
    # The moc unit of a test binary is empty or nearly so; loading the shared header (about 200 MB)
    # would cost it five seconds for nothing.
    set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/mocs_compilation.cpp"
      PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
  # gtest_discover_tests writes each list item apart, so a value must hold no semicolon: the
  # environment is one variable (the tests find the data folder in the source tree by themselves).
  set(props)
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(ORVO_SANITIZE AND ARG_FAST_UNWIND)
    list(APPEND props ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=1")
  endif()
  # End-to-end tests keep the agent's answers for the check against the API schemas (tests/api),
  # which runs once they all ended, in whichever build runs them.
  # The binaries that run here are listed for the check that every error row was provoked (their
  # files of answers carry their names).
  if(ARG_RECORDS_ANSWERS)
    list(APPEND props FIXTURES_REQUIRED api_answers
      ENVIRONMENT_MODIFICATION "ORVO_ANSWER_LOG_DIR=set:${CMAKE_BINARY_DIR}/api-answers")
    if(here)
      set_property(GLOBAL APPEND PROPERTY ORVO_ANSWER_RECORDERS ${name})
    endif()
  endif()
  # The longest tests start first, so that on a small machine none is left running alone at the end
  # (a fresh clone has no timings of an earlier run for ctest to order by).
  if(name IN_LIST orvo_slow_test_binaries)
    list(APPEND props COST 1000)
  endif()
  # A skipped test (no Secret Service, no gost engine) shows as skipped, not as passed.
  list(APPEND props SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" ENVIRONMENT QT_QPA_PLATFORM=offscreen)
  if(NOT here)
    return()
  endif()
  # Listing the tests starts a Qt application; a loaded machine or the sanitizers slow it down.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 300 PROPERTIES ${props})
  # The labels are a list, which the discovery would write apart: they are set from the list of the
  # binary's tests it keeps (<name>_TESTS), by a file ctest reads after the discovered tests.
  set(labels ${ARG_LABELS})
  if(ORVO_SANITIZE)
    list(APPEND labels sanitizer)
  endif()
  if(labels)
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_file}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()

# orvo_label_tests(<areas>... TESTS <names>...): labels of tests added with add_test (scripts run
# through the guard), with "sanitizer" in the sanitizer build.
function(orvo_label_tests)
  cmake_parse_arguments(ARG "" "" "TESTS" ${ARGN})
  set(labels ${ARG_UNPARSED_ARGUMENTS})
  if(ORVO_SANITIZE)
    list(APPEND labels sanitizer)
  endif()
  if(labels AND ARG_TESTS)
    set_property(TEST ${ARG_TESTS} APPEND PROPERTY LABELS ${labels})
  endif()
endfunction()

# orvo_test_locations(<target> <NAME> <path> [<NAME> <path>]...): NAME stands for <path>, a file or
# folder of the build or source tree (generator expressions allowed), written relative to the build
# folder and made whole when the test runs (support/BuildLocations.h, which the using file includes):
# the same source compiles to the same object in a clone in another folder, and ccache reuses it.
function(orvo_test_locations target)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name path)
    target_compile_definitions(${target} PRIVATE
      "${name}=orvo::test::inBuild(\"$<PATH:RELATIVE_PATH,${path},${CMAKE_BINARY_DIR}>\")")
  endwhile()
endfunction()

# orvo_test_runs_here(<name> <out>): whether this build builds and runs the test binary <name> of
# the calling folder. The sanitizer build runs the binaries of the folders and names
# tests/CMakeLists.txt keeps for it; a normal build with ORVO_TESTS_WITHOUT_SANITIZER_SUITES leaves
# those out (the gate runs them under the sanitizers), except orvo_tests_in_both_builds.
function(orvo_test_runs_here name out)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(sanitized TRUE)
  if(folder IN_LIST orvo_sanitizer_skipped_tests OR name IN_LIST orvo_sanitizer_skipped_binaries)
    set(sanitized FALSE)
  endif()
  if(ORVO_SANITIZE)
    set(${out} ${sanitized} PARENT_SCOPE)
  elseif(ORVO_TESTS_WITHOUT_SANITIZER_SUITES AND sanitized AND NOT name IN_LIST orvo_tests_in_both_builds)
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# ccache caches units that use it given the sloppiness scripts/lib/compiler-cache sets.
option(ORVO_TEST_PCH "Precompile the headers shared by the test binaries (tests/support)" ON)
