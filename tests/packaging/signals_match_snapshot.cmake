# cmake -DHOST=<ktx6-host> -DLIST=<signals.md> -P signals_match_snapshot.cmake
# The generated signal list names exactly the members of a real snapshot: one
# round of the runner against its built-in simulated instrument.
execute_process(COMMAND ${HOST} --rounds 1 --output json
  OUTPUT_VARIABLE snapshot ERROR_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "ktx6-host gave no snapshot (exit ${result})")
endif()
string(JSON count LENGTH "${snapshot}")
set(members "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name MEMBER "${snapshot}" ${i})
  list(APPEND members "${name}")
endforeach()

file(STRINGS ${LIST} rows ENCODING UTF-8 REGEX "^\\| `")
set(listed "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\\| `([^`]*)`.*" "\\1" name "${row}")
  list(APPEND listed "${name}")
endforeach()

list(SORT members)
list(SORT listed)
list(LENGTH members n_members)
list(LENGTH listed n_listed)
if(n_members LESS 100)
  message(FATAL_ERROR "the snapshot has only ${n_members} members")
endif()
if(NOT members STREQUAL listed)
  set(only_snapshot ${members})
  list(REMOVE_ITEM only_snapshot ${listed})
  set(only_list ${listed})
  list(REMOVE_ITEM only_list ${members})
  message(FATAL_ERROR "the list (${n_listed}) and the snapshot (${n_members}) differ\n"
    "only in the snapshot: ${only_snapshot}\nonly in the list: ${only_list}")
endif()
message(STATUS "${LIST}: the ${n_listed} members of a real snapshot")
