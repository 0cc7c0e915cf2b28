# HLSL compiler: preprocessor, parser, checker, register allocation, GLSL emitter.
find_program(TALVO_GLSLANG_VALIDATOR glslangValidator)
find_program(TALVO_SPIRV_VAL spirv-val)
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

talvo_add_gtest(NAME hlsl_corpus_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/corpus_test.cpp
  LIBS talvo_hlsl
  ENV GLSLANG_VALIDATOR=${TALVO_GLSLANG_VALIDATOR} SPIRV_VAL=${TALVO_SPIRV_VAL})
target_compile_definitions(hlsl_corpus_test PRIVATE TALVO_HLSL_TESTS="${CMAKE_CURRENT_LIST_DIR}/tests")

# The compiler's sources are built into the fuzzer itself so that they carry
# its coverage and sanitizers.
talvo_add_fuzzer(NAME hlsl_compile_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/compile_fuzz.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ast.cpp
          ${CMAKE_CURRENT_LIST_DIR}/preprocessor.cpp
          ${CMAKE_CURRENT_LIST_DIR}/parser.cpp
          ${CMAKE_CURRENT_LIST_DIR}/checker.cpp
          ${CMAKE_CURRENT_LIST_DIR}/regalloc.cpp
          ${CMAKE_CURRENT_LIST_DIR}/glsl_emit.cpp
          ${CMAKE_CURRENT_LIST_DIR}/compile.cpp
  LIBS talvo_hlsl
  SECONDS 10
  CORPUS_DIR ${CMAKE_CURRENT_LIST_DIR}/tests/corpus)

talvo_add_gtest(NAME hlsl_glsl_emit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/glsl_emit_test.cpp
  LIBS talvo_hlsl
  ENV GLSLANG_VALIDATOR=${TALVO_GLSLANG_VALIDATOR})

talvo_add_gtest(NAME hlsl_compile_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/compile_test.cpp
  LIBS talvo_hlsl)

talvo_add_gtest(NAME hlsl_random_programs_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/random_programs_test.cpp
  LIBS talvo_hlsl
  ENV GLSLANG_VALIDATOR=${TALVO_GLSLANG_VALIDATOR})

# What compiled HLSL computes, on Mesa's software OpenGL (skips without a context).
find_library(TALVO_EGL_LIB EGL)
find_library(TALVO_OPENGL_LIB OpenGL)
if(TALVO_EGL_LIB AND TALVO_OPENGL_LIB AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/gl_runner.cpp)
  talvo_add_gtest(NAME hlsl_render_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/hlsl_render_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/gl_runner.cpp
    LIBS talvo_hlsl ${TALVO_EGL_LIB} ${TALVO_OPENGL_LIB})
endif()
