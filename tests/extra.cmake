# Tests that are not plain test programs of tests/*_test.cpp: the binary
# interface of the shared library, the headers as C, and the installed
# package as its users consume it.

# ---- Binary interface: exported names, SONAME, header, reference, and
# the names the library imports ----
# What the library imports is checked against the C library (and in a
# sanitizer build the sanitizer runtimes) as the compiler links them.
function(rerido_runtime_file name out)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=${name}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "${CMAKE_C_COMPILER} does not find ${name}")
  endif()
  set(${out} ${path} PARENT_SCOPE)
endfunction()
rerido_runtime_file(libc.so.6 RERIDO_C_LIBRARY_FILE)
set(RERIDO_SANITIZER_RUNTIME_FILES "")
if(RERIDO_SANITIZE)
  foreach(runtime libasan.so libubsan.so)
    rerido_runtime_file(${runtime} file)
    list(APPEND RERIDO_SANITIZER_RUNTIME_FILES ${file})
  endforeach()
endif()
# Handed to the test as one path list, separated by ':'.
list(JOIN RERIDO_SANITIZER_RUNTIME_FILES ":" RERIDO_SANITIZER_RUNTIME_FILES)

add_executable(abi_symbols_test
  ${CMAKE_CURRENT_SOURCE_DIR}/abi/exported_symbols_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/abi/imported_symbols_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/abi/elf_dynamic_table.cpp)
target_link_libraries(abi_symbols_test PRIVATE GTest::gtest_main)
add_dependencies(abi_symbols_test rerido2vore)
target_compile_definitions(abi_symbols_test PRIVATE
  RERIDO_LIBRARY_PATH="$<TARGET_FILE:rerido2vore>"
  RERIDO_LINKER_FILE="$<TARGET_LINKER_FILE:rerido2vore>"
  RERIDO_EXPECTED_SONAME="librerido2vore.so.${PROJECT_VERSION_MAJOR}"
  RERIDO_SYMBOL_LIST="${CMAKE_CURRENT_SOURCE_DIR}/exported_symbols.txt"
  RERIDO_PUBLIC_HEADER="${PROJECT_SOURCE_DIR}/include/rerido2vore/rerido2vore.h"
  RERIDO_REFERENCE_DOC="${PROJECT_SOURCE_DIR}/docs/reference.md"
  RERIDO_STORE_HEADER="${PROJECT_SOURCE_DIR}/common/pss_store.h"
  RERIDO_C_LIBRARY="${RERIDO_C_LIBRARY_FILE}"
  RERIDO_SANITIZER_RUNTIMES="${RERIDO_SANITIZER_RUNTIME_FILES}")
gtest_discover_tests(abi_symbols_test DISCOVERY_TIMEOUT 60)

# ---- The headers as C99, and the interface called from C ----
# The store-interface and stand-in headers are included under their
# installed names, so they are staged the way an install lays them out.
set(RERIDO_STAGED_INCLUDE ${CMAKE_CURRENT_BINARY_DIR}/c_interface_include)
configure_file(${PROJECT_SOURCE_DIR}/common/pss_store.h
               ${RERIDO_STAGED_INCLUDE}/rerido2vore/pss_store.h COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/platform/pss_sim.h
               ${RERIDO_STAGED_INCLUDE}/rerido2vore/pss_sim.h COPYONLY)
file(GLOB RERIDO_C_INTERFACE_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/c_interface/*.c)
# Besides the hand-written units, one generated unit per public header, so a
# header added later is compiled on its own as C99 too.
file(GLOB RERIDO_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/rerido2vore/*.h)
foreach(header ${RERIDO_PUBLIC_HEADERS} pss_store.h pss_sim.h)
  get_filename_component(stem ${header} NAME_WE)
  set(unit ${CMAKE_CURRENT_BINARY_DIR}/c_interface_units/alone_${stem}.c)
  file(CONFIGURE OUTPUT ${unit} CONTENT
"/* Generated: <rerido2vore/${stem}.h> alone in a C99 translation unit. */
#include <rerido2vore/${stem}.h>
int rerido_c_alone_${stem}(void);
int rerido_c_alone_${stem}(void) { return 0; }
")
  list(APPEND RERIDO_C_INTERFACE_SOURCES ${unit})
endforeach()
add_executable(c_interface_test ${RERIDO_C_INTERFACE_SOURCES})
set_target_properties(c_interface_test PROPERTIES
  C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF LINKER_LANGUAGE C)
target_compile_options(c_interface_test PRIVATE -Wall -Wextra -pedantic -Werror)
target_include_directories(c_interface_test BEFORE PRIVATE ${RERIDO_STAGED_INCLUDE})
# The shared library itself, as a user links it, and the stand-in.
target_link_libraries(c_interface_test PRIVATE rerido2vore pss_sim)
add_test(NAME c_interface COMMAND c_interface_test)

# ---- Install into a temporary prefix and build a consumer against it ----
# The consumer is compiled with the sanitizer flags of this build, since the
# installed library needs their runtime loaded first.
if(RERIDO_SANITIZE)
  set(RERIDO_CONSUMER_SAN_FLAGS "-fsanitize=address,undefined -fno-omit-frame-pointer")
else()
  set(RERIDO_CONSUMER_SAN_FLAGS "")
endif()
set(RERIDO_INSTALL_TEST_DIR ${CMAKE_CURRENT_BINARY_DIR}/install_test)
set(RERIDO_INSTALL_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/install)
set(RERIDO_CONSUMER_ARGS
  -DWORK_DIR=${RERIDO_INSTALL_TEST_DIR}
  -DCONSUMER_DIR=${RERIDO_INSTALL_SCRIPTS}/consumer
  -DC_COMPILER=${CMAKE_C_COMPILER}
  "-DSAN_FLAGS=${RERIDO_CONSUMER_SAN_FLAGS}"
  -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
  -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}
  -DVERSION=${PROJECT_VERSION}
  -DSOVERSION=${PROJECT_VERSION_MAJOR})

add_test(NAME packaging_install
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -DWORK_DIR=${RERIDO_INSTALL_TEST_DIR}
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}
    -DBINDIR=${CMAKE_INSTALL_BINDIR}
    "-DTOOL_FILE=$<$<TARGET_EXISTS:rerido2vore_tool>:$<TARGET_FILE_NAME:rerido2vore_tool>>"
    -DVERSION=${PROJECT_VERSION}
    -DSOVERSION=${PROJECT_VERSION_MAJOR}
    -P ${RERIDO_INSTALL_SCRIPTS}/install_prefix.cmake)
set_tests_properties(packaging_install PROPERTIES FIXTURES_SETUP rerido_installed)

add_test(NAME packaging_find_package
  COMMAND ${CMAKE_COMMAND} ${RERIDO_CONSUMER_ARGS}
    -P ${RERIDO_INSTALL_SCRIPTS}/consume_find_package.cmake)

find_program(RERIDO_PKG_CONFIG NAMES pkg-config pkgconf)
if(RERIDO_PKG_CONFIG)
  add_test(NAME packaging_pkg_config
    COMMAND ${CMAKE_COMMAND} ${RERIDO_CONSUMER_ARGS} -DPKG_CONFIG=${RERIDO_PKG_CONFIG}
      -P ${RERIDO_INSTALL_SCRIPTS}/consume_pkg_config.cmake)
else()
  # Registered all the same, so the run shows it was not made and why.
  add_test(NAME packaging_pkg_config
    COMMAND ${CMAKE_COMMAND} -E echo "pkg-config not found: install pkgconf to run this test")
  set_tests_properties(packaging_pkg_config PROPERTIES DISABLED TRUE)
endif()
set_tests_properties(packaging_find_package packaging_pkg_config PROPERTIES
  FIXTURES_REQUIRED rerido_installed)

# ---- The boundary the real store replaces ----
# The library's sources see the store declarations and nothing of the
# stand-in: checked by compiling a unit with their settings.
add_test(NAME library_boundary
  COMMAND ${CMAKE_COMMAND}
    -DCXX=${CMAKE_CXX_COMPILER}
    -DSTD_FLAG=${CMAKE_CXX20_STANDARD_COMPILE_OPTION}
    "-DINCLUDES=$<JOIN:$<TARGET_PROPERTY:rerido2vore_obj,INCLUDE_DIRECTORIES>,|>"
    "-DDEFINES=$<JOIN:$<TARGET_PROPERTY:rerido2vore_obj,COMPILE_DEFINITIONS>,|>"
    -DSTANDIN_DIR=${PROJECT_SOURCE_DIR}/platform
    -DLIBRARY_HEADER=issu/issu_internal.h
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/library_boundary
    -P ${CMAKE_CURRENT_SOURCE_DIR}/boundary/library_boundary.cmake)
