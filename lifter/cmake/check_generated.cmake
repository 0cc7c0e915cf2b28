# cmake -DCXX=clang++ -DROOT=<source root> -DDIR=<generated folder> -P check_generated.cmake
# Compiles every generated file of a lift (syntax and warnings only): any
# diagnostic about the generated text fails the check.
file(GLOB files "${DIR}/gen_*.cpp" "${DIR}/table.cpp")
if(NOT files)
  message(FATAL_ERROR "no generated files in ${DIR}")
endif()
list(LENGTH files n)
foreach(f ${files})
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I${ROOT} ${f}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
    message(FATAL_ERROR "${f}:\n${out}${err}")
  endif()
endforeach()
message(STATUS "${n} generated files compile without diagnostics")
