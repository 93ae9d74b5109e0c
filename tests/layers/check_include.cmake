# Compiles a one-line source per header with the given include directories:
# ALLOWED must compile, REFUSED must fail because the header is not found
# (any other failure is reported as one, so the check cannot pass vacuously).
string(REPLACE "|" ";" include_dirs "${INCLUDES}")
set(flags ${STANDARD} -fsyntax-only)
foreach(dir ${include_dirs})
  list(APPEND flags -I${dir})
endforeach()
file(MAKE_DIRECTORY ${WORK})

function(compile header result_var output_var)
  string(MAKE_C_IDENTIFIER ${header} name)
  set(source ${WORK}/${name}.cpp)
  file(WRITE ${source} "#include \"${header}\"\n")
  execute_process(COMMAND ${COMPILER} ${flags} ${source}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

compile(${ALLOWED} allowed_result allowed_output)
if(NOT allowed_result EQUAL 0)
  message(FATAL_ERROR "${ALLOWED} should compile here but does not:\n${allowed_output}")
endif()

compile(${REFUSED} refused_result refused_output)
if(refused_result EQUAL 0)
  message(FATAL_ERROR "${REFUSED} compiled, but a layer must not see the layer above it")
endif()
if(NOT refused_output MATCHES "${REFUSED}: No such file or directory")
  message(FATAL_ERROR "${REFUSED} failed for another reason than not being found:\n${refused_output}")
endif()
message(STATUS "${ALLOWED} compiles; ${REFUSED} is not found")
