# HLSL compiler: preprocessor, parser, checker, register allocation, GLSL emitter.
target_sources(talvo_hlsl PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ast.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preprocessor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/checker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/regalloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/glsl_emit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compile.cpp
)

talvo_add_gtest(NAME hlsl_preprocessor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/preprocessor_test.cpp
  LIBS talvo_hlsl)

talvo_add_gtest(NAME hlsl_parser_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/parser_test.cpp
  LIBS talvo_hlsl)

talvo_add_gtest(NAME hlsl_checker_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/checker_test.cpp
  LIBS talvo_hlsl)

find_program(TALVO_GLSLANG_VALIDATOR glslangValidator)
find_program(TALVO_SPIRV_VAL spirv-val)
talvo_add_gtest(NAME hlsl_corpus_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/corpus_test.cpp
  LIBS talvo_hlsl
  ENV GLSLANG_VALIDATOR=${TALVO_GLSLANG_VALIDATOR} SPIRV_VAL=${TALVO_SPIRV_VAL})
target_compile_definitions(hlsl_corpus_test PRIVATE TALVO_HLSL_TESTS="${CMAKE_CURRENT_LIST_DIR}/tests")
