# Builds the consumer against WORK_DIR/prefix with the flags that
# `pkg-config --cflags --libs rerido2vore` gives, and runs it.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
rerido_require_vars(WORK_DIR CONSUMER_DIR C_COMPILER SAN_FLAGS PKG_CONFIG LIBDIR INCLUDEDIR
                    VERSION)

set(prefix ${WORK_DIR}/prefix)
set(dir ${WORK_DIR}/pkg_config)
file(REMOVE_RECURSE ${dir})
file(MAKE_DIRECTORY ${dir}/run)
set(env ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig)

rerido_run("pkg-config --modversion" OUTPUT version
           COMMAND ${env} ${PKG_CONFIG} --modversion rerido2vore)
string(STRIP "${version}" version)
if(NOT version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config reports version ${version}, not ${VERSION}")
endif()

rerido_run("pkg-config --cflags --libs" OUTPUT flags
           COMMAND ${env} ${PKG_CONFIG} --cflags --libs rerido2vore)
string(STRIP "${flags}" flags)
message(STATUS "pkg-config --cflags --libs rerido2vore: ${flags}")
separate_arguments(flag_list UNIX_COMMAND "${flags}")
foreach(want -I${prefix}/${INCLUDEDIR} -L${prefix}/${LIBDIR} -lrerido2vore -lpss_sim)
  if(NOT want IN_LIST flag_list)
    message(FATAL_ERROR "pkg-config flags lack ${want}: ${flags}")
  endif()
endforeach()

separate_arguments(san UNIX_COMMAND "${SAN_FLAGS}")
rerido_run("compile the consumer"
  COMMAND ${C_COMPILER} -std=c99 -Wall -Wextra -pedantic -Werror ${san}
          ${CONSUMER_DIR}/consumer.c -o ${dir}/consumer ${flag_list})
rerido_run("run the consumer" OUTPUT out
  COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR}
          ${dir}/consumer ${dir}/run)
message(STATUS "${out}")

# A program of the library alone, linked as the README says (-L and an
# rpath of the prefix's lib), runs without LD_LIBRARY_PATH: the library
# finds the store library beside it.
file(WRITE ${dir}/alone.c
  "#include <stdio.h>\n#include <rerido2vore/rerido2vore.h>\n"
  "int main(void) { return puts(rerido2vore_version()) < 0; }\n")
rerido_run("compile a program of the library alone"
  COMMAND ${C_COMPILER} -std=c99 ${san} -I${prefix}/${INCLUDEDIR} ${dir}/alone.c -o ${dir}/alone
          -L${prefix}/${LIBDIR} -Wl,-rpath,${prefix}/${LIBDIR} -lrerido2vore)
rerido_run("run a program of the library alone" OUTPUT alone_out
  COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${dir}/alone)
message(STATUS "alone: ${alone_out}")
