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
