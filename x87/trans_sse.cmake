# Tests of the transcendental instructions and SSE float operations of
# libtalvo_x87.

if(TALVO_HOST_X87)
  talvo_add_gtest(NAME x87_trans_sse_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/trans_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/sse_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/sse_fast_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/trans_q128_test.cpp
    LIBS talvo_x87 talvo_softfloat)
else()
  talvo_host_only(NAME x87_trans_sse_tests REASON "checked against the x87 and SSE units of an x86-64 host; the golden tables and x87_q128_tests cover this build")
  talvo_add_gtest(NAME x87_q128_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/trans_q128_test.cpp
    LIBS talvo_x87 talvo_softfloat)
endif()

# Golden tables: written from this machine's x87 and SSE units on x86-64,
# checked against the libraries on every build (the arm64 build reads the
# build machine's).
if(TALVO_HOST_X87)
  add_executable(x87_golden_gen ${CMAKE_CURRENT_LIST_DIR}/tests/golden_gen.cpp)
  target_link_libraries(x87_golden_gen PRIVATE talvo_x87)
  set(TALVO_X87_GOLDEN ${CMAKE_CURRENT_BINARY_DIR}/golden.txt)
  add_custom_command(OUTPUT ${TALVO_X87_GOLDEN}
    COMMAND x87_golden_gen ${TALVO_X87_GOLDEN}
    DEPENDS x87_golden_gen
    COMMENT "Golden tables of the host's x87 and SSE units")
  add_custom_target(x87_golden ALL DEPENDS ${TALVO_X87_GOLDEN})
else()
  set(TALVO_X87_GOLDEN ${TALVO_HOST_BUILD}/x87/golden.txt)
endif()
talvo_add_gtest(NAME x87_golden_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/golden_test.cpp
  LIBS talvo_x87
  ENV TALVO_GOLDEN=${TALVO_X87_GOLDEN})

if(NOT CMAKE_CROSSCOMPILING)
  # The checked-in constant and reference tables are what their mpmath
  # generator writes.
  add_test(NAME x87_trans_tables_match_generator
    COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/gen_trans_tables.py --check ${CMAKE_SOURCE_DIR})
endif()

if(TALVO_BENCH)
  add_executable(x87_trans_sse_bench ${CMAKE_CURRENT_LIST_DIR}/bench/trans_sse_bench.cpp)
  target_link_libraries(x87_trans_sse_bench PRIVATE talvo_x87 benchmark::benchmark)
endif()
