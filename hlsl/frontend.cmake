# HLSL compiler: preprocessor, parser, checker, register allocation, GLSL emitter.
target_sources(talvo_hlsl PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ast.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preprocessor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/checker.cpp
)

talvo_add_gtest(NAME hlsl_preprocessor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/preprocessor_test.cpp
  LIBS talvo_hlsl)
