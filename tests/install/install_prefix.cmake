# Installs the build into WORK_DIR/prefix (every component) and into
# WORK_DIR/prefix-noplatform (what a platform build takes: the library and
# its development files, without the stand-in and the tool that runs on it),
# and checks the layout of both. The consumer tests build against these
# prefixes.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
rerido_require_vars(BUILD_DIR WORK_DIR LIBDIR INCLUDEDIR BINDIR TOOL_FILE VERSION SOVERSION)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(bare ${WORK_DIR}/prefix-noplatform)

rerido_run("cmake --install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(component runtime development)
  rerido_run("cmake --install --component ${component}"
             COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${bare}
                     --component ${component})
endforeach()

set(problems "")
macro(problem text)
  string(APPEND problems "\n  ${text}")
endmacro()

# A shared library with its real file, SONAME link and link-time name.
function(check_library root name)
  set(real ${root}/${LIBDIR}/lib${name}.so.${VERSION})
  set(soname ${root}/${LIBDIR}/lib${name}.so.${SOVERSION})
  set(linker ${root}/${LIBDIR}/lib${name}.so)
  if(NOT EXISTS ${real} OR IS_SYMLINK ${real})
    problem("${real} is not a file")
  endif()
  foreach(pair "${soname}|lib${name}.so.${VERSION}" "${linker}|lib${name}.so.${SOVERSION}")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 link)
    list(GET pair 1 target)
    if(NOT IS_SYMLINK ${link})
      problem("${link} is not a symbolic link")
    else()
      file(READ_SYMLINK ${link} points)
      if(NOT points STREQUAL target)
        problem("${link} points to ${points}, not ${target}")
      endif()
    endif()
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

function(check_present root)
  foreach(f ${ARGN})
    if(NOT EXISTS ${root}/${f})
      problem("missing ${root}/${f}")
    endif()
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

function(check_absent root)
  foreach(f ${ARGN})
    if(EXISTS ${root}/${f} OR IS_SYMLINK ${root}/${f})
      problem("${root}/${f} should not be installed")
    endif()
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

set(library_files
  ${INCLUDEDIR}/rerido2vore/rerido2vore.h
  ${INCLUDEDIR}/rerido2vore/status.h
  ${INCLUDEDIR}/rerido2vore/types.h
  ${INCLUDEDIR}/rerido2vore/pss_store.h
  ${LIBDIR}/cmake/rerido2vore/rerido2voreConfig.cmake
  ${LIBDIR}/cmake/rerido2vore/rerido2voreConfigVersion.cmake
  ${LIBDIR}/cmake/rerido2vore/rerido2voreTargets.cmake
  ${LIBDIR}/pkgconfig/rerido2vore.pc)
set(platform_files
  ${INCLUDEDIR}/rerido2vore/pss_sim.h
  ${LIBDIR}/cmake/rerido2vore/rerido2vorePlatformTargets.cmake
  ${LIBDIR}/pkgconfig/pss_sim.pc
  ${LIBDIR}/libpss_sim.so
  ${LIBDIR}/libpss_sim.so.${SOVERSION}
  ${LIBDIR}/libpss_sim.so.${VERSION})
set(tool_files "")
if(NOT TOOL_FILE STREQUAL "")
  list(APPEND tool_files ${BINDIR}/${TOOL_FILE})
endif()
# Internals stay in the tree.
set(internal_files
  ${INCLUDEDIR}/rerido2vore/container.h
  ${INCLUDEDIR}/container.h
  ${INCLUDEDIR}/rerido2vore/trace.h
  ${INCLUDEDIR}/trace.h
  ${INCLUDEDIR}/pss_sim.h
  ${INCLUDEDIR}/pss_store.h)

check_library(${prefix} rerido2vore)
check_library(${prefix} pss_sim)
check_present(${prefix} ${library_files} ${platform_files} ${tool_files})
check_absent(${prefix} ${internal_files})

check_library(${bare} rerido2vore)
check_present(${bare} ${library_files})
check_absent(${bare} ${platform_files} ${tool_files} ${internal_files})

# Headers installed under the library's own directory only.
file(GLOB_RECURSE headers RELATIVE ${prefix}/${INCLUDEDIR} ${prefix}/${INCLUDEDIR}/*)
foreach(h ${headers})
  if(NOT h MATCHES "^rerido2vore/[a-z0-9_]+\\.h$")
    problem("unexpected header ${h}")
  endif()
endforeach()

# The installed tool finds its libraries in the prefix by itself.
if(NOT TOOL_FILE STREQUAL "" AND EXISTS ${prefix}/${BINDIR}/${TOOL_FILE})
  execute_process(COMMAND ${prefix}/${BINDIR}/${TOOL_FILE} --help
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(rc EQUAL 127 OR err MATCHES "error while loading shared libraries")
    problem("installed ${TOOL_FILE} does not start: ${err}")
  endif()
endif()

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "installed layout:${problems}")
endif()
message(STATUS "installed into ${prefix} and, without the platform component, ${bare}")
