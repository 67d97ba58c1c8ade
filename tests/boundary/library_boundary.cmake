# A library source is compiled against the store declarations only: each
# header of the stand-in, included from a unit compiled exactly as the
# library's sources are (their compiler, standard, definitions and include
# directories), is not found; the same unit without it compiles.
#
#   cmake -DCXX=... -DSTD_FLAG=... -DINCLUDES=a|b -DDEFINES=X|Y
#         -DSTANDIN_DIR=<platform/> -DLIBRARY_HEADER=<one library header>
#         -DWORK_DIR=... -P library_boundary.cmake
foreach(var CXX STD_FLAG INCLUDES STANDIN_DIR LIBRARY_HEADER WORK_DIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "library_boundary: ${var} not given")
  endif()
endforeach()

set(args ${STD_FLAG} -fsyntax-only)
string(REPLACE "|" ";" include_list "${INCLUDES}")
foreach(dir ${include_list})
  list(APPEND args -I${dir})
endforeach()
string(REPLACE "|" ";" define_list "${DEFINES}")
foreach(def ${define_list})
  list(APPEND args -D${def})
endforeach()
file(MAKE_DIRECTORY ${WORK_DIR})

# Compiles a unit of the given includes; sets <out_rc> and <out_text>.
function(compile_unit name body out_rc out_text)
  set(unit ${WORK_DIR}/${name}.cpp)
  file(WRITE ${unit} "${body}int rerido_boundary_probe();\nint rerido_boundary_probe() { return 0; }\n")
  execute_process(COMMAND ${CXX} ${args} ${unit}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${out}" PARENT_SCOPE)
endfunction()

set(library_includes "#include \"pss_store.h\"\n#include \"${LIBRARY_HEADER}\"\n")
compile_unit(store_only "${library_includes}" rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a library unit of the store declarations does not compile:\n${out}")
endif()

file(GLOB standin_headers ${STANDIN_DIR}/*.h)
if(NOT standin_headers)
  message(FATAL_ERROR "no stand-in headers under ${STANDIN_DIR}")
endif()
set(compiled "")
set(count 0)
foreach(header ${standin_headers})
  get_filename_component(name ${header} NAME)
  # By its own name, as the stand-in's sources say it, and by its folder.
  foreach(spelling ${name} platform/${name})
    string(MAKE_C_IDENTIFIER "${spelling}" unit_name)
    compile_unit(with_${unit_name} "${library_includes}#include \"${spelling}\"\n" rc out)
    string(REPLACE "." "\\." spelling_re "${spelling}")
    math(EXPR count "${count} + 1")
    if(rc EQUAL 0)
      list(APPEND compiled ${spelling})
    elseif(NOT out MATCHES "${spelling_re}.*(No such file|not found)")
      message(FATAL_ERROR
        "a library unit including ${spelling} failed, but not for want of it:\n${out}")
    endif()
  endforeach()
endforeach()
if(compiled)
  message(FATAL_ERROR "a library unit compiles with these stand-in headers: ${compiled}")
endif()
message(STATUS "library_boundary: ${count} spellings of stand-in headers out of a library unit's reach")
