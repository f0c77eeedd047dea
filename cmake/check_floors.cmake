# The include rule of a program's floors, run by the build before any of its
# sources compiles (cmake/kyrel_floors.cmake sets it up):
#   cmake -DFLOORS_DIR=<dir> -DLABEL=<name> -DFLOORS=base,storage,... -DSTAMP=<file>
#         -P <this>
#
# LABEL names the program's folder (server, router) in the messages, which
# point to LABEL/README.md for the map.
#
# FLOORS lists the floors from the bottom up. Every .h/.cpp below FLOORS_DIR
# belongs to the floor whose folder holds it (the deepest, for a floor that is
# a sub-folder such as storage/maps), and each of its includes that names a
# floor's folder must name that floor or a lower one. An include into a folder
# split into sub-folder floors that names none of them is refused too. An
# include holding "../" or starting with "/" is refused anywhere: both reach
# past the floors' include paths. A file outside every floor is refused too,
# as no floor would build it. On success STAMP is written; on a breach every
# offending line is listed and the build stops.
#
# Inside a floor no units include each other in a circle: a unit is a file
# name without its extension (X.h and X.cpp are unit X), and X leans on Y when
# a file of X includes a header of Y in the same floor. A circle of units (X
# on Y, Y on X, or longer) stops the build, one circle per floor named with
# the include lines that close it.
#
# The compiler enforces the same rule through each floor's include path; this
# check also covers what that path cannot: a lower floor's header that only a
# higher floor compiles, and includes by relative path.
cmake_policy(SET CMP0057 NEW)  # if(... IN_LIST ...) in script mode
if(NOT FLOORS_DIR OR NOT LABEL OR NOT FLOORS OR NOT STAMP)
  message(FATAL_ERROR "check_floors: FLOORS_DIR, LABEL, FLOORS and STAMP must be set")
endif()
string(SUBSTRING "${LABEL}" 0 1 label_first)
string(TOUPPER "${label_first}" label_first)
string(SUBSTRING "${LABEL}" 1 -1 label_rest)
set(Label "${label_first}${label_rest}")
string(REPLACE "," ";" floors "${FLOORS}")
string(REPLACE "," ", " floors_text "${FLOORS}")

# The folders split into sub-folder floors ("storage" for "storage/maps").
set(groups "")
foreach(floor ${floors})
  if(floor MATCHES "/")
    string(REGEX REPLACE "/.*$" "" group "${floor}")
    list(APPEND groups ${group})
  endif()
endforeach()

# The level (index in floors) of the deepest floor whose folder holds path,
# or -1; out_floor gets its name.
function(floor_of path out_level out_floor)
  set(level -1)
  set(found "")
  set(found_length 0)
  set(i 0)
  foreach(floor ${floors})
    string(FIND "${path}" "${floor}/" pos)
    string(LENGTH "${floor}" length)
    if(pos EQUAL 0 AND length GREATER found_length)
      set(level ${i})
      set(found ${floor})
      set(found_length ${length})
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  set(${out_level} ${level} PARENT_SCOPE)
  set(${out_floor} "${found}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE ${FLOORS_DIR}
     ${FLOORS_DIR}/*.h ${FLOORS_DIR}/*.hpp ${FLOORS_DIR}/*.c ${FLOORS_DIR}/*.cc
     ${FLOORS_DIR}/*.cpp)
list(SORT files)

set(faults "")
foreach(rel ${files})
  floor_of("${rel}" own_level own)
  if(own_level LESS 0)
    string(APPEND faults "  ${LABEL}/${rel}: lies in no floor (${floors_text})\n")
    continue()
  endif()
  list(SUBLIST floors 0 ${own_level} allowed)
  list(APPEND allowed ${own})
  string(REPLACE ";" ", " allowed_text "${allowed}")

  file(STRINGS ${FLOORS_DIR}/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" target "${line}")
    string(STRIP "${line}" shown)
    if(target MATCHES "(^|/)\\.\\./" OR target MATCHES "^/")
      string(APPEND faults "  ${LABEL}/${rel}: ${shown}: a relative or absolute path "
                           "reaches past the floors' include paths\n")
      continue()
    endif()
    floor_of("${target}" level first)
    string(REGEX MATCH "^[^/]+/" group "${target}")
    string(REGEX REPLACE "/$" "" group "${group}")
    list(FIND groups "${group}" group_level)
    if(level LESS 0 AND NOT group_level LESS 0)
      string(APPEND faults "  ${LABEL}/${rel}: ${shown}: names no floor of ${group}; "
                           "${own} may include only ${allowed_text}\n")
    elseif(level GREATER own_level)
      string(APPEND faults "  ${LABEL}/${rel}: ${shown}: ${first} is above ${own}; "
                           "${own} may include only ${allowed_text}\n")
    endif()

    # The floor's unit graph: the header the include names (relative to
    # FLOORS_DIR, else to the including file's folder), when it lies in the
    # same floor and belongs to another unit.
    get_filename_component(rel_dir "${rel}" DIRECTORY)
    set(target_rel "")
    if(NOT IS_DIRECTORY ${FLOORS_DIR}/${target} AND EXISTS ${FLOORS_DIR}/${target})
      set(target_rel "${target}")
    elseif(NOT IS_DIRECTORY ${FLOORS_DIR}/${rel_dir}/${target}
           AND EXISTS ${FLOORS_DIR}/${rel_dir}/${target})
      set(target_rel "${rel_dir}/${target}")
    endif()
    if(NOT target_rel)
      continue()
    endif()
    floor_of("${target_rel}" target_level target_floor)
    string(REGEX REPLACE "\\.[^./]*$" "" from_unit "${rel}")
    string(REGEX REPLACE "\\.[^./]*$" "" to_unit "${target_rel}")
    if(NOT target_floor STREQUAL own OR from_unit STREQUAL to_unit)
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "${own}" own_id)
    string(MAKE_C_IDENTIFIER "${from_unit}" from_id)
    string(MAKE_C_IDENTIFIER "${to_unit}" to_id)
    list(APPEND units_${own_id} "${from_unit}" "${to_unit}")
    list(APPEND leans_${from_id} "${to_unit}")
    if(NOT DEFINED why_${from_id}_to_${to_id})
      set(why_${from_id}_to_${to_id} "${LABEL}/${rel}: ${shown}")
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "${Label} floor rule broken (includes run only down; the floors "
                      "from the bottom up: ${floors_text}; see ${LABEL}/README.md):\n${faults}")
endif()
# Circles of units inside each floor. Units that lean on no unit still
# in play are dropped until none is left to drop; every unit that remains
# leans on another that remains, so following those leads from any of them
# comes back to a unit already met: that stretch is a circle.
set(circles "")
foreach(floor ${floors})
  string(MAKE_C_IDENTIFIER "${floor}" floor_id)
  set(left ${units_${floor_id}})
  list(REMOVE_DUPLICATES left)
  set(dropped TRUE)
  while(dropped)
    set(dropped FALSE)
    foreach(unit ${left})
      string(MAKE_C_IDENTIFIER "${unit}" unit_id)
      set(leads_on FALSE)
      foreach(next ${leans_${unit_id}})
        if(next IN_LIST left)
          set(leads_on TRUE)
          break()
        endif()
      endforeach()
      if(NOT leads_on)
        list(REMOVE_ITEM left "${unit}")
        set(dropped TRUE)
      endif()
    endforeach()
  endwhile()
  if(NOT left)
    continue()
  endif()
  list(GET left 0 unit)
  set(path "")
  while(NOT unit IN_LIST path)
    list(APPEND path "${unit}")
    string(MAKE_C_IDENTIFIER "${unit}" unit_id)
    foreach(next ${leans_${unit_id}})
      if(next IN_LIST left)
        set(unit "${next}")
        break()
      endif()
    endforeach()
  endwhile()
  list(FIND path "${unit}" start)
  list(SUBLIST path ${start} -1 circle)
  list(APPEND circle "${unit}")
  set(names "")
  set(lines "")
  set(from "")
  foreach(unit ${circle})
    get_filename_component(name "${unit}" NAME)
    list(APPEND names "${name}")
    if(from)
      string(MAKE_C_IDENTIFIER "${from}" from_id)
      string(MAKE_C_IDENTIFIER "${unit}" to_id)
      string(APPEND lines "    ${why_${from_id}_to_${to_id}}\n")
    endif()
    set(from "${unit}")
  endforeach()
  string(REPLACE ";" " -> " names "${names}")
  string(APPEND circles "  ${floor}: ${names}\n${lines}")
endforeach()

if(circles)
  message(FATAL_ERROR "${Label} files include each other in a circle inside a floor (a unit is "
                      "X.h with X.cpp; no unit may lean on itself through others: move what "
                      "the other unit needs into a header of its own lower in the floor, or "
                      "declare it ahead; see ${LABEL}/README.md):\n${circles}")
endif()
file(WRITE ${STAMP} "${LABEL} includes checked\n")
