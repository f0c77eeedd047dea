# The lock annotations of common/cpp/thread_annotations.h, checked by clang:
# with -DKYREL_THREAD_SAFETY=ON (clang only; `make thread-safety`), the
# targets handed to kyrel_thread_safety_checks compile with -Wthread-safety
# -Werror, so a guarded member reached without its lock, or a function
# called without the lock it requires, fails the build. Other builds are
# untouched: the annotations are empty outside clang.
option(KYREL_THREAD_SAFETY "Check the lock annotations with clang's -Wthread-safety -Werror" OFF)
if(KYREL_THREAD_SAFETY AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "KYREL_THREAD_SAFETY needs clang (CMAKE_CXX_COMPILER=clang++)")
endif()

function(kyrel_thread_safety_checks)
  if(NOT KYREL_THREAD_SAFETY)
    return()
  endif()
  foreach(target ${ARGN})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      target_compile_options(${target} PRIVATE -Wthread-safety -Werror)
    endif()
  endforeach()
endfunction()
