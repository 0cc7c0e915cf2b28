# Tests of the HLSL compiler: preprocessor, parser, checker, register
# allocation, GLSL emitter. Every GLSL body they accept is checked with the
# glslangValidator and spirv-val found when the build was configured.
set(hlsl_frontend_sources
  ${CMAKE_CURRENT_LIST_DIR}/ast.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preprocessor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decimal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/checker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/regalloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/glsl_emit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compile.cpp)

talvo_add_gtest(NAME hlsl_preprocessor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/preprocessor_test.cpp
  LIBS talvo_hlsl)

talvo_add_gtest(NAME hlsl_parser_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/parser_test.cpp
  LIBS talvo_hlsl)

# The parser's reading of decimal numbers (not exported by the library).
talvo_add_gtest(NAME hlsl_decimal_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/decimal_test.cpp ${CMAKE_CURRENT_LIST_DIR}/decimal.cpp)

talvo_add_gtest(NAME hlsl_checker_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/checker_test.cpp
  LIBS talvo_hlsl)

talvo_add_gtest(NAME hlsl_corpus_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/corpus_test.cpp
  LIBS talvo_hlsl)
target_compile_definitions(hlsl_corpus_test PRIVATE TALVO_HLSL_TESTS="${CMAKE_CURRENT_LIST_DIR}/tests"
  TALVO_GLSLANG_VALIDATOR="${TALVO_GLSLANG_VALIDATOR}" TALVO_SPIRV_VAL="${TALVO_SPIRV_VAL}")

# The compiler's sources are built into the fuzzer itself so that they carry
# its coverage and sanitizers; a sample of the GLSL it accepts is checked
# with glslangValidator.
talvo_add_fuzzer(NAME hlsl_compile_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/compile_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz_glsl_check.cpp
          ${hlsl_frontend_sources}
  LIBS talvo_hlsl
  SECONDS 10
  CORPUS_DIR ${CMAKE_CURRENT_LIST_DIR}/tests/corpus)
if(TARGET hlsl_compile_fuzz)
  target_compile_definitions(hlsl_compile_fuzz PRIVATE TALVO_GLSLANG_VALIDATOR="${TALVO_GLSLANG_VALIDATOR}")
endif()

talvo_add_gtest(NAME hlsl_glsl_emit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/glsl_emit_test.cpp
  LIBS hlsl_test_support)

talvo_add_gtest(NAME hlsl_compile_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/compile_test.cpp
  LIBS talvo_hlsl)

talvo_add_gtest(NAME hlsl_random_programs_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/random_programs_test.cpp
  LIBS hlsl_test_support)

# What compiled HLSL computes, on Mesa's software OpenGL.
talvo_add_gtest(NAME hlsl_render_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/hlsl_render_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/gl_runner.cpp
  LIBS talvo_hlsl ${TALVO_EGL_LIB} ${TALVO_OPENGL_LIB})
