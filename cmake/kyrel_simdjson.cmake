# The validating JSON parser the server checks every request with
# (server/base/json_check.cpp): Debian's libsimdjson-dev, found through its
# CMake package (target simdjson::simdjson, a shared library).
#
# When the package is missing and this configure runs as root on a machine
# with apt-get, it is installed here, so that `make run` and `make test` on a
# fresh machine (and every build folder of the Makefile: sanitizers, the
# thread-safety check, the fuzz targets) set themselves up. Otherwise the
# configure stops and says what to install.
find_package(simdjson CONFIG QUIET)
if(NOT simdjson_FOUND)
  find_program(KYREL_APT_GET apt-get)
  execute_process(COMMAND id -u OUTPUT_VARIABLE kyrel_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(KYREL_APT_GET AND kyrel_uid STREQUAL "0")
    message(STATUS "simdjson not found: installing the Debian package libsimdjson-dev")
    execute_process(COMMAND ${KYREL_APT_GET} update -qq OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEBIAN_FRONTEND=noninteractive
                            ${KYREL_APT_GET} install -y -qq libsimdjson-dev
                    RESULT_VARIABLE kyrel_apt_result OUTPUT_QUIET)
    if(NOT kyrel_apt_result EQUAL 0)
      message(WARNING "apt-get install libsimdjson-dev failed (${kyrel_apt_result})")
    endif()
    find_package(simdjson CONFIG QUIET)
  endif()
endif()
if(NOT simdjson_FOUND)
  message(FATAL_ERROR "the server needs simdjson: install the Debian package libsimdjson-dev "
                      "(apt-get install libsimdjson-dev), or point simdjson_DIR at its CMake "
                      "package, and configure again")
endif()
