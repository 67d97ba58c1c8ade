# Builds the consumer against WORK_DIR/prefix through find_package and runs
# it; then checks that a prefix without the platform component is refused
# with a message that names the missing store-library target.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
rerido_require_vars(WORK_DIR CONSUMER_DIR C_COMPILER SAN_FLAGS LIBDIR INCLUDEDIR SOVERSION)

set(prefix ${WORK_DIR}/prefix)
set(build ${WORK_DIR}/find_package/build)
set(run ${WORK_DIR}/find_package/run)
file(REMOVE_RECURSE ${WORK_DIR}/find_package)
file(MAKE_DIRECTORY ${run})

set(configure_args
  -DCMAKE_C_COMPILER=${C_COMPILER}
  "-DCMAKE_C_FLAGS=${SAN_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${SAN_FLAGS}"
  -DCMAKE_BUILD_TYPE=Debug
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)

rerido_run("configure the consumer"
  COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} ${configure_args}
          -DCMAKE_PREFIX_PATH=${prefix} -DEXPECT_PREFIX=${prefix})
rerido_run("build the consumer" COMMAND ${CMAKE_COMMAND} --build ${build})
rerido_run("run the consumer" OUTPUT out COMMAND ${build}/consumer ${run})
message(STATUS "${out}")

# Without the stand-in the package is not found, and says why.
set(bare ${WORK_DIR}/prefix-noplatform)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/find_package/bare
          ${configure_args} -DCMAKE_PREFIX_PATH=${bare} -DEXPECT_PREFIX=${bare}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "a prefix without the platform component was accepted:\n${out}")
endif()
string(REGEX REPLACE "[ \n]+" " " flat "${err}")
if(NOT flat MATCHES "rerido2vore::pss_sim")
  message(FATAL_ERROR "refusal does not name rerido2vore::pss_sim:\n${err}")
endif()

# ... and it is found when the platform names its own store library (here
# the stand-in's, from the full prefix) as rerido2vore::pss_sim first.
set(build ${WORK_DIR}/find_package/platform-store)
rerido_run("configure the consumer with the platform's store library"
  COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} ${configure_args}
          -DCMAKE_PREFIX_PATH=${bare} -DEXPECT_PREFIX=${bare}
          -DPLATFORM_STORE_LIBRARY=${prefix}/${LIBDIR}/libpss_sim.so.${SOVERSION}
          -DPLATFORM_STORE_INCLUDE=${prefix}/${INCLUDEDIR})
rerido_run("build the consumer with the platform's store library"
  COMMAND ${CMAKE_COMMAND} --build ${build})
file(MAKE_DIRECTORY ${build}/run)
rerido_run("run the consumer with the platform's store library"
  COMMAND ${build}/consumer ${build}/run)
