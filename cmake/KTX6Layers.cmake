# The include path of each target names exactly the folders it may use, so
# that an include pointing up the layers fails to build. Includes are written
# from the repository root ("device/ktx6.h"); each target gets an include root
# of its own in the build tree holding links to its allowed folders only.
#
#   ktx6_layer_includes(TARGET PUBLIC|PRIVATE|INTERFACE ENTRY...)
#
# An ENTRY is a path in the repository ("publish", "tools/ktx6-host"), seen
# under that path, or NAME=PATH: the folder or file PATH seen as NAME
# ("modbus=modbus/include/modbus", "modbus/limits.h=modbus/include/modbus/limits.h"),
# for headers included by a name that is not their path. A target sees its
# own root and the PUBLIC/INTERFACE roots of what it links. The table in
# docs/architecture.md says which folder may use which; scripts/check-layout.py
# holds every target's include path and every include to it.
function(ktx6_layer_includes target scope)
  set(root "${PROJECT_BINARY_DIR}/layers/${target}")
  file(REMOVE_RECURSE "${root}")
  file(MAKE_DIRECTORY "${root}")
  foreach(entry IN LISTS ARGN)
    if(entry MATCHES "^([^=]+)=(.+)$")
      set(name "${CMAKE_MATCH_1}")
      set(path "${CMAKE_MATCH_2}")
    else()
      set(name "${entry}")
      set(path "${entry}")
    endif()
    if(NOT EXISTS "${PROJECT_SOURCE_DIR}/${path}" OR path MATCHES "(^|/)\\.\\.(/|$)")
      message(FATAL_ERROR "ktx6_layer_includes(${target}): no folder or file ${path}")
    endif()
    get_filename_component(parent "${root}/${name}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${path}" "${root}/${name}" SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} "$<BUILD_INTERFACE:${root}>")
endfunction()
