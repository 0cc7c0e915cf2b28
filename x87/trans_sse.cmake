# Tests of the transcendental instructions and SSE float operations of
# libtalvo_x87.

talvo_add_gtest(NAME x87_trans_sse_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/trans_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/sse_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/sse_fast_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/trans_q128_test.cpp
  LIBS talvo_x87 talvo_softfloat)

# The checked-in constant and reference tables are what their mpmath
# generator writes.
add_test(NAME x87_trans_tables_match_generator
  COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/gen_trans_tables.py --check ${CMAKE_SOURCE_DIR})

if(TALVO_BENCH)
  add_executable(x87_trans_sse_bench ${CMAKE_CURRENT_LIST_DIR}/bench/trans_sse_bench.cpp)
  target_link_libraries(x87_trans_sse_bench PRIVATE talvo_x87 benchmark::benchmark)
endif()
