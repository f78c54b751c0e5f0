# The include path of each target names exactly the folders it may use, so
# that an include pointing up the layers fails to build. Includes are written
# from the repository root ("device/ktx6.h"); each target gets an include root
# of its own in the build tree holding links to its allowed folders only.
#
#   ktx6_layer_includes(TARGET PUBLIC|PRIVATE|INTERFACE FOLDER...)
#
# FOLDERs are paths in the repository ("publish", "tools/ktx6-host"). A target
# sees its own root and the PUBLIC/INTERFACE roots of what it links.
function(ktx6_layer_includes target scope)
  set(root "${PROJECT_BINARY_DIR}/layers/${target}")
  file(REMOVE_RECURSE "${root}")
  foreach(folder IN LISTS ARGN)
    if(NOT IS_DIRECTORY "${PROJECT_SOURCE_DIR}/${folder}")
      message(FATAL_ERROR "ktx6_layer_includes(${target}): no folder ${folder}")
    endif()
    get_filename_component(parent "${root}/${folder}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} "$<BUILD_INTERFACE:${root}>")
endfunction()
