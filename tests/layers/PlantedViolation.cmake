# cmake -DCASE=<case> -DREPO=<repository> -DWORK=<scratch folder> -DGENERATOR=<generator> -P PlantedViolation.cmake
# Writes a four-floor project (core < crypto/engine < token < nativehost, the last plain C++ above
# a Qt floor) with one planted violation, configures it, and fails unless the configure step stops
# with the expected complaint (or, for "clean", succeeds).
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/src/core" "${WORK}/src/crypto/engine" "${WORK}/src/token" "${WORK}/src/nativehost")

file(WRITE "${WORK}/CMakeLists.txt" "
cmake_minimum_required(VERSION 3.25)
project(Planted LANGUAGES CXX)
include(\"${REPO}/cmake/OrvoTargets.cmake\")
# Stand-ins for the outside libraries.
foreach(outside Qt6::Core Qt6::Network Qt6::Widgets OpenSSL::Crypto)
  add_library(\${outside} INTERFACE IMPORTED)
endforeach()
# The widget headers are known by Qt's folder of them.
set_target_properties(Qt6::Widgets PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"${WORK}/qt/QtWidgets\")
add_subdirectory(src)
")
file(WRITE "${WORK}/src/CMakeLists.txt" "
orvo_set_floors(core crypto/engine token nativehost)
orvo_allow_libraries(core)
orvo_allow_libraries(crypto/engine OpenSSL::Crypto)
orvo_allow_libraries(token Qt6::Core)
orvo_allow_libraries(nativehost)
orvo_plain_floors(core crypto/engine nativehost)
foreach(dir core crypto/engine token nativehost)
  add_subdirectory(\${dir})
endforeach()
cmake_language(DEFER DIRECTORY \"\${PROJECT_SOURCE_DIR}\" CALL orvo_check_layers)
")

set(core_deps "")
set(engine_deps "orvo_core OpenSSL::Crypto")
set(token_deps "orvo_crypto_engine orvo_core Qt6::Core")
set(host_deps "orvo_core")
set(core_source "#include \"core/Model.h\"\n#include <string>\nint core() { return 1; }\n")
set(engine_source "#include \"core/Model.h\"\n#include \"crypto/engine/Cipher.h\"\nint engine() { return 2; }\n")
# A lower floor's header in angle brackets is allowed, and a system header's folder is none of ours.
string(CONCAT token_source "#include \"crypto/engine/Cipher.h\"\n#include <QString>\n#include <core/Model.h>\n"
                            "#include <sys/types.h>\nint token() { return 3; }\n")
set(host_source "#include \"core/Model.h\"\nint host() { return 4; }\n")

if(CASE STREQUAL "clean")
  set(expected "")
elseif(CASE STREQUAL "upward_include")
  # The lowest floor reaches up to the token layer.
  string(APPEND core_source "#include \"token/SigningPIN.h\"\n")
  set(expected "src/core/Core.cpp includes \"token/SigningPIN.h\" \\(src/token\\)")
elseif(CASE STREQUAL "upward_angle_include")
  # Angle brackets reach our own folders too (src/ is on the include path).
  string(APPEND core_source "#include <token/SigningPIN.h>\n")
  set(expected "src/core/Core.cpp includes <token/SigningPIN.h> \\(src/token\\)")
elseif(CASE STREQUAL "unknown_folder_include")
  # A folder on no floor (the token extension) is nobody's to include.
  string(APPEND token_source "#include \"extension/CommandMessage.h\"\n")
  set(expected "src/token/Token.cpp includes \"extension/CommandMessage.h\"")
elseif(CASE STREQUAL "qt_in_crypto")
  string(APPEND engine_source "#include <QByteArray>\n")
  set(expected "src/crypto/engine/Engine.cpp includes <QByteArray>, but src/crypto/engine may not link Qt")
elseif(CASE STREQUAL "widget_without_widgets")
  # A Qt floor that may not link Qt6::Widgets (the view models) builds no widget.
  string(APPEND token_source "#include <QWidget>\n")
  set(expected "src/token/Token.cpp includes <QWidget>, a widget header, but src/token may not link Qt6::Widgets")
elseif(CASE STREQUAL "forbidden_link")
  set(engine_deps "orvo_core OpenSSL::Crypto Qt6::Network")
  set(expected "orvo_crypto_engine \\(src/crypto/engine\\) links Qt6::Network, which src/crypto/engine may not link")
elseif(CASE STREQUAL "qt_through_lower_floor")
  # A plain floor above a Qt floor takes Qt in through the library it links.
  set(host_deps "orvo_token")
  set(expected "orvo_nativehost \\(src/nativehost\\) links Qt6::Core through orvo_token, but src/nativehost is plain C\\+\\+")
elseif(CASE STREQUAL "qt_in_plain_floor")
  # Above the first Qt floor, a plain floor still includes no Qt header.
  string(APPEND host_source "#include <QString>\n")
  set(expected "src/nativehost/Host.cpp includes <QString>, but src/nativehost may not link Qt")
elseif(CASE STREQUAL "upward_link")
  set(core_deps "orvo_token")
  set(expected "orvo_core \\(src/core\\) links orvo_token \\(src/token\\)")
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()

file(WRITE "${WORK}/qt/QtWidgets/QWidget" "#pragma once\n")
file(WRITE "${WORK}/src/core/Model.h" "#pragma once\n")
file(WRITE "${WORK}/src/core/Core.cpp" "${core_source}")
file(WRITE "${WORK}/src/core/CMakeLists.txt" "orvo_library(orvo_core SOURCES Core.cpp Model.h DEPS ${core_deps})\n")
file(WRITE "${WORK}/src/crypto/engine/Cipher.h" "#pragma once\n")
file(WRITE "${WORK}/src/crypto/engine/Engine.cpp" "${engine_source}")
file(WRITE "${WORK}/src/crypto/engine/CMakeLists.txt"
  "orvo_library(orvo_crypto_engine SOURCES Engine.cpp Cipher.h DEPS ${engine_deps})\n")
file(WRITE "${WORK}/src/token/Token.cpp" "${token_source}")
file(WRITE "${WORK}/src/token/CMakeLists.txt" "orvo_library(orvo_token SOURCES Token.cpp DEPS ${token_deps})\n")
file(WRITE "${WORK}/src/nativehost/Host.cpp" "${host_source}")
file(WRITE "${WORK}/src/nativehost/CMakeLists.txt" "orvo_library(orvo_nativehost SOURCES Host.cpp DEPS ${host_deps})\n")

execute_process(COMMAND "${CMAKE_COMMAND}" -S "${WORK}" -B "${WORK}/build" -G "${GENERATOR}"
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE "[ \t]*\n[ \t]*" " " flat "${out}${err}")
if(CASE STREQUAL "clean")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the clean project did not configure:\n${out}${err}")
  endif()
elseif(result EQUAL 0)
  message(FATAL_ERROR "the planted violation (${CASE}) configured without a complaint")
elseif(NOT flat MATCHES "Layer violation" OR NOT flat MATCHES "${expected}")
  message(FATAL_ERROR "the configure step stopped, but not naming the planted violation (${expected}):\n${out}${err}")
endif()
file(REMOVE_RECURSE "${WORK}")
