# MMX and SSE emitters (emit_mmx.cpp, emit_sse.cpp: compiled with every
# other emit_*.cpp), the instruction-form test generators, and their tests.
if(NOT TARGET talvo_lifter_core OR NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/insn_emitter.h)
  return()
endif()

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/form_tests.cpp)
  target_sources(talvo_lifter_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/form_tests.cpp)
endif()

talvo_add_gtest(NAME lifter_simd_emit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/simd_emit_test.cpp
  LIBS talvo_lifter_core)

# The header's packed helpers against this CPU's own MMX and SSE2.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  talvo_add_gtest(NAME lifter_simd_helpers_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/lifted_simd_test.cpp
    LIBS talvo_x87)
endif()

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/form_tests.cpp)
  talvo_add_gtest(NAME lifter_form_gen_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/form_tests_test.cpp
    LIBS talvo_lifter_core)
endif()
