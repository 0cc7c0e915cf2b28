# x87 emitters (emit_x87.cpp, emit_x87_runs.cpp: compiled with every other
# emit_*.cpp) and their tests.
if(NOT TARGET talvo_lifter_core OR NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/insn_emitter.h)
  return()
endif()

# The text of every x87 form, outside runs and in run blocks.
talvo_add_gtest(NAME lifter_x87_emit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/x87_emit_test.cpp
  LIBS talvo_lifter_core)
