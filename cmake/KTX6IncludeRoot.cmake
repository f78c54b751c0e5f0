# ktx6_include_root(TARGET FOLDER): TARGET's users include its headers as
# "FOLDER/name.h" (FOLDER relative to the source root, e.g. sim or
# host/runtime) from a folder of the build tree that holds FOLDER alone, so
# that no other folder of the tree is reachable through TARGET's include path.
function(ktx6_include_root target folder)
  set(root ${PROJECT_BINARY_DIR}/include-roots/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
endfunction()
