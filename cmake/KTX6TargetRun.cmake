# ktx6_run_path(<target> <var>)
# Sets <var> to a path that starts <target>'s program from another program of
# this build (a test that spawns the runner or the simulator). Natively that
# is the program itself. When cross-compiling it is a small wrapper script
# that runs the program under CMAKE_CROSSCOMPILING_EMULATOR: qemu-user does
# not follow a target program's exec into another target program. The script
# execs the emulator, so the spawned pid is the program's own and signals and
# exit status reach it unchanged.
function(ktx6_run_path target var)
  if(NOT CMAKE_CROSSCOMPILING OR NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(command "")
  foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
    string(APPEND command "'${word}' ")
  endforeach()
  set(wrapper "${PROJECT_BINARY_DIR}/emulated/${target}")
  set(${var} "${wrapper}" PARENT_SCOPE)
  # One wrapper per program, however many tests start it.
  get_property(done GLOBAL PROPERTY KTX6_RUN_WRAPPERS)
  if(target IN_LIST done)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY KTX6_RUN_WRAPPERS ${target})
  file(GENERATE OUTPUT "${wrapper}"
    CONTENT "#!/bin/sh\nexec ${command}'$<TARGET_FILE:${target}>' \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()
