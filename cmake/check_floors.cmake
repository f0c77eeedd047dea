# The include rule of a program's floors, run by the build before any of its
# sources compiles (cmake/kyrel_floors.cmake sets it up):
#   cmake -DFLOORS_DIR=<dir> -DLABEL=<name> -DFLOORS=base,storage,... -DSTAMP=<file> -P <this>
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
# The compiler enforces the same rule through each floor's include path; this
# check also covers what that path cannot: a lower floor's header that only a
# higher floor compiles, and includes by relative path.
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
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "${Label} floor rule broken (includes run only down; the floors "
                      "from the bottom up: ${floors_text}; see ${LABEL}/README.md):\n${faults}")
endif()
file(WRITE ${STAMP} "${LABEL} includes checked\n")
