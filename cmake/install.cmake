# Installation under the GNUInstallDirs layout, in four components:
#   runtime      the shared library with its SONAME and version links
#   development  public headers, the store-interface declarations a platform
#                provides, the link-time name, CMake package, rerido2vore.pc
#   tool         the rerido2vore command-line tool; it runs whole upgrades
#                on the stand-in, so it needs the platform component
#   platform     the stand-in store library libpss_sim with its control API
#                header and pss_sim.pc; a platform build leaves it out (and
#                the tool with it)
# `cmake --install <build>` installs all of them; `--component` picks one.
include(CMakePackageConfigHelpers)

set(RERIDO_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/rerido2vore)
set(RERIDO_PUBLIC_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/rerido2vore)

# ---- The library and its headers ----
# The library finds the store library it calls beside itself in any prefix:
# a program that links the library alone and names its directory with an
# rpath does not lend that rpath to the library's own dependencies.
set_property(TARGET rerido2vore APPEND PROPERTY INSTALL_RPATH "$ORIGIN")
install(TARGETS rerido2vore EXPORT rerido2voreTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime NAMELINK_COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/rerido2vore/
  DESTINATION ${RERIDO_PUBLIC_INCLUDE_DIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h")
# Declarations of the store library and companion services that the library
# calls; it includes <rerido2vore/status.h> and <rerido2vore/types.h>, so it
# sits beside them.
install(FILES ${PROJECT_SOURCE_DIR}/common/pss_store.h
  DESTINATION ${RERIDO_PUBLIC_INCLUDE_DIR} COMPONENT development)

# ---- The stand-in (platform component) ----
install(TARGETS pss_sim EXPORT rerido2vorePlatformTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT platform NAMELINK_COMPONENT platform)
install(FILES ${PROJECT_SOURCE_DIR}/platform/pss_sim.h
  DESTINATION ${RERIDO_PUBLIC_INCLUDE_DIR} COMPONENT platform)
install(EXPORT rerido2vorePlatformTargets NAMESPACE rerido2vore::
  DESTINATION ${RERIDO_PACKAGE_DIR} COMPONENT platform)

# ---- The tool ----
if(TARGET rerido2vore_tool)
  # Found its libraries beside it in any prefix.
  if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    file(RELATIVE_PATH _rerido_bin_to_lib
         /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
    set_property(TARGET rerido2vore_tool APPEND PROPERTY
                 INSTALL_RPATH "$ORIGIN/${_rerido_bin_to_lib}")
    unset(_rerido_bin_to_lib)
  endif()
  install(TARGETS rerido2vore_tool
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  # Its manual page, kept in step with the help texts by the tool's tests.
  install(FILES ${PROJECT_SOURCE_DIR}/tools/rerido2vore.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
endif()

# ---- CMake package ----
install(EXPORT rerido2voreTargets NAMESPACE rerido2vore::
  DESTINATION ${RERIDO_PACKAGE_DIR} COMPONENT development)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/rerido2voreConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/rerido2voreConfig.cmake
  INSTALL_DESTINATION ${RERIDO_PACKAGE_DIR}
  NO_SET_AND_CHECK_MACRO)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/cmake/rerido2voreConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/cmake/rerido2voreConfig.cmake
  ${PROJECT_BINARY_DIR}/cmake/rerido2voreConfigVersion.cmake
  DESTINATION ${RERIDO_PACKAGE_DIR} COMPONENT development)

# ---- pkg-config ----
# The prefix is the one the install runs with (cmake --install --prefix), so
# the files are completed at install time; the rest is known now.
function(rerido_install_pkgconfig name component)
  set(RERIDO_PC_PREFIX "@RERIDO_PC_PREFIX@")  # kept for the install step
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(RERIDO_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
      set(RERIDO_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(destination "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  else()
    set(destination "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  endif()
  set(stage ${PROJECT_BINARY_DIR}/pkgconfig)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}.pc.in ${stage}/${name}.pc.in @ONLY)
  install(CODE "
    set(RERIDO_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    # One staged file per destination, so installs into several prefixes
    # from one build do not share it.
    string(MD5 _rerido_pc_tag \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${stage}/${name}.pc.in\" \"${stage}/${name}-\${_rerido_pc_tag}.pc\" @ONLY)
    file(INSTALL DESTINATION \"${destination}\"
         TYPE FILE RENAME \"${name}.pc\" FILES \"${stage}/${name}-\${_rerido_pc_tag}.pc\")
    " COMPONENT ${component})
endfunction()
rerido_install_pkgconfig(rerido2vore development)
rerido_install_pkgconfig(pss_sim platform)
