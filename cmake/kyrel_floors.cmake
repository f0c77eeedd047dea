# A program built floor by floor (server/, router/; each README.md has the
# map). Called from the program's folder:
#
#   kyrel_add_floors(<prefix> LABEL <folder name> FLOORS <bottom> ... <top>
#                    [EXCLUDE <source under the folder> ...]
#                    [BASE_LIBS <what the bottom floor links> ...])
#
# Each floor, a folder of that name, becomes a static library <prefix>_<floor>
# (an INTERFACE library when it holds no source outside EXCLUDE) that links
# only the floor below it (and so every lower one; the bottom floor links
# BASE_LIBS) and compiles against an include directory holding only its own
# and the lower floors' folders: an include that runs up a floor does not
# compile. The caller builds what EXCLUDE holds (an entry point) against
# <prefix>_FLOOR_INCLUDE_<floor>, set in its scope.
#
# A floor may be a sub-folder ("storage/maps"): a folder split into floors of
# its own, each listed in FLOORS in its place, holds no file but in them. The
# floor's target and include variable name it with "_" for "/"
# (<prefix>_storage_maps), and an include path reaches only the sub-folders of
# that folder on its own or a lower floor.
#
# Three checks hold the rule:
#   - the include path above: an include of a higher floor's header finds no
#     such file;
#   - cmake/check_floors.cmake, as the target <prefix>_floor_check that every
#     floor depends on: lists every include that names a higher floor
#     (including in a header only a higher floor compiles) and every "../" or
#     absolute include, and stops a circle of files that include each other
#     inside a floor (X.h and X.cpp counted as one); the caller makes its
#     EXCLUDE targets depend on it;
#   - <prefix>_<floor>_link_check (Linux): every object of the floor linked
#     with only the lower floors, so a call up a floor (through a declaration
#     written by hand, say) is an undefined reference.
# <prefix>_FLOOR_TOP, set in the caller's scope, names the top floor's target.
set(KYREL_FLOOR_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_floors.cmake)

function(kyrel_add_floors prefix)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL" "FLOORS;EXCLUDE;BASE_LIBS")
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  set(floor_include_root ${CMAKE_CURRENT_BINARY_DIR}/floor_include)

  # The include rule, checked again whenever a source of the program changes.
  file(GLOB_RECURSE all_files CONFIGURE_DEPENDS
       ${dir}/*.h ${dir}/*.hpp ${dir}/*.c ${dir}/*.cc ${dir}/*.cpp)
  set(check_stamp ${CMAKE_CURRENT_BINARY_DIR}/${arg_LABEL}_floors_checked.stamp)
  string(REPLACE ";" "," floor_list "${arg_FLOORS}")
  add_custom_command(
    OUTPUT ${check_stamp}
    COMMAND ${CMAKE_COMMAND} -DFLOORS_DIR=${dir} -DLABEL=${arg_LABEL} -DFLOORS=${floor_list}
            -DSTAMP=${check_stamp} -P ${KYREL_FLOOR_CHECK_SCRIPT}
    DEPENDS ${KYREL_FLOOR_CHECK_SCRIPT} ${all_files}
    COMMENT "Checking that the ${arg_LABEL}'s includes run only down its floors"
    VERBATIM)
  add_custom_target(${prefix}_floor_check DEPENDS ${check_stamp})

  # The link check's program needs a main and nothing else.
  set(link_main ${CMAKE_CURRENT_BINARY_DIR}/floor_link_check_main.cpp)
  file(CONFIGURE OUTPUT ${link_main}
       CONTENT "// Links one floor's every object against the lower floors only.\nint main() { return 0; }\n")

  set(excluded)
  foreach(rel ${arg_EXCLUDE})
    list(APPEND excluded ${dir}/${rel})
  endforeach()

  set(below)
  set(previous_floor)
  foreach(floor ${arg_FLOORS})
    list(APPEND below ${floor})
    string(REPLACE "/" "_" floor_id ${floor})
    set(target ${prefix}_${floor_id})

    # The floor's include directory: links to its own and the lower floors'
    # folders, nothing else (not the program's folder itself, nor a
    # sub-folder floor's higher neighbours: their parent is a real directory).
    set(include_dir ${floor_include_root}/${floor_id})
    file(MAKE_DIRECTORY ${include_dir})
    foreach(reachable ${below})
      get_filename_component(link_parent ${include_dir}/${reachable} DIRECTORY)
      if(IS_SYMLINK ${link_parent})
        # A link to the whole folder, left by a build from before the folder
        # was split: the link goes, the folder stays.
        file(REMOVE ${link_parent})
      endif()
      file(MAKE_DIRECTORY ${link_parent})
      file(CREATE_LINK ${dir}/${reachable} ${include_dir}/${reachable}
           RESULT link_result SYMBOLIC)
      if(NOT link_result EQUAL 0)
        message(FATAL_ERROR "cannot link ${include_dir}/${reachable}: ${link_result}")
      endif()
    endforeach()
    set(${prefix}_FLOOR_INCLUDE_${floor_id} ${include_dir} PARENT_SCOPE)

    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/${floor}/*.cpp)
    if(excluded AND sources)
      list(REMOVE_ITEM sources ${excluded})
    endif()
    if(sources)
      add_library(${target} STATIC ${sources})
      target_include_directories(${target} PRIVATE ${include_dir})
      add_dependencies(${target} ${prefix}_floor_check)
      set(scope PUBLIC)
    else()
      add_library(${target} INTERFACE)
      set(scope INTERFACE)
    endif()
    if(previous_floor)
      target_link_libraries(${target} ${scope} ${previous_floor})
    else()
      target_link_libraries(${target} ${scope} ${arg_BASE_LIBS})
    endif()

    if(sources AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
      add_executable(${target}_link_check ${link_main})
      target_link_libraries(${target}_link_check PRIVATE
                            -Wl,--whole-archive ${target} -Wl,--no-whole-archive)
      set_target_properties(${target}_link_check PROPERTIES
                            RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/floor_link_check)
    endif()
    set(previous_floor ${target})
  endforeach()
  set(${prefix}_FLOOR_TOP ${previous_floor} PARENT_SCOPE)
endfunction()
