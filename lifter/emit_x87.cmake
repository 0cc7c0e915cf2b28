# Tests of the x87 emitters (emit_x87.cpp, emit_x87_runs.cpp).

# The text of every x87 form, outside runs and in run blocks (the lifter runs
# on the build machine only).
if(NOT CMAKE_CROSSCOMPILING)
  talvo_add_gtest(NAME lifter_x87_emit_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/x87_emit_test.cpp
    LIBS talvo_lifter_core)
endif()

# The generated-code header's x87 run helpers against libtalvo_x87.
talvo_add_gtest(NAME lifter_x87_helpers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/lifted_x87_test.cpp
  LIBS talvo_x87)

# Generated code refuses to build under fast math, which would silently
# change its floating-point results.
foreach(flag -ffast-math -ffinite-math-only)
  add_test(NAME LiftedHeader.RefusesFastMath${flag}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 ${flag} -fsyntax-only -I${CMAKE_SOURCE_DIR}
            -x c++ ${CMAKE_SOURCE_DIR}/runtime/lifted.h)
  set_tests_properties(LiftedHeader.RefusesFastMath${flag} PROPERTIES
    PASS_REGULAR_EXPRESSION "cannot be built with fast math")
endforeach()

# Lifted x87 sequences against this CPU's own x87 unit, in the three modes of
# the generated code. The sequences are lifted at build time.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  add_executable(x87_cases_gen ${CMAKE_CURRENT_LIST_DIR}/tests/x87_cases_gen.cpp)
  target_link_libraries(x87_cases_gen PRIVATE talvo_lifter_core GTest::gtest)
  set(x87_cases_cpp ${CMAKE_CURRENT_BINARY_DIR}/x87_cases_lifted.cpp)
  add_custom_command(OUTPUT ${x87_cases_cpp}
    COMMAND x87_cases_gen ${x87_cases_cpp}
    DEPENDS x87_cases_gen ${CMAKE_CURRENT_LIST_DIR}/tests/x87_cases.h
    COMMENT "Lifting the x87 test sequences")
  talvo_add_gtest(NAME lifter_x87_exec_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/x87_exec_test.cpp ${x87_cases_cpp}
    LIBS talvo_x87)
  # Counts the run paths taken, so the test sees which ones ran.
  target_compile_definitions(lifter_x87_exec_test PRIVATE TALVO_X87_PATH_COUNTERS)
  # Generated text leaves unused locals, as generated files do.
  set_source_files_properties(${x87_cases_cpp} PROPERTIES COMPILE_OPTIONS "-Wno-unused-variable;-Wno-unused-label;-Wno-unused-but-set-variable")

  # The same with fused multiply-add available and contraction allowed, as
  # on the arm64 target (the test skips itself on a CPU without FMA).
  set(x87_cases_fma_cpp ${CMAKE_CURRENT_BINARY_DIR}/x87_cases_lifted_fma.cpp)
  add_custom_command(OUTPUT ${x87_cases_fma_cpp}
    COMMAND ${CMAKE_COMMAND} -E copy ${x87_cases_cpp} ${x87_cases_fma_cpp}
    DEPENDS ${x87_cases_cpp})
  talvo_add_gtest(NAME lifter_x87_exec_fma_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/x87_exec_test.cpp ${x87_cases_fma_cpp}
    LIBS talvo_x87)
  target_compile_definitions(lifter_x87_exec_fma_test PRIVATE X87_EXEC_NEEDS_FMA=1 TALVO_X87_PATH_COUNTERS)
  set_source_files_properties(${x87_cases_fma_cpp} PROPERTIES COMPILE_OPTIONS "-mfma;-ffp-contract=fast;-Wno-unused-variable;-Wno-unused-label;-Wno-unused-but-set-variable")
endif()

# The golden table of the lifted x87 sequences: starts and results written
# from this CPU's x87 unit on x86-64. Every build checks its lifted sequences
# against it in the three modes; the arm64 build takes the table and the
# lifted text from the build machine's build.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  add_executable(x87_exec_golden_gen ${CMAKE_CURRENT_LIST_DIR}/tests/x87_exec_golden_gen.cpp)
  target_link_libraries(x87_exec_golden_gen PRIVATE talvo_x87 GTest::gtest)
  target_compile_definitions(x87_exec_golden_gen PRIVATE TALVO_X87_PATH_COUNTERS)
  set(x87_exec_golden ${CMAKE_CURRENT_BINARY_DIR}/x87_exec_golden.txt)
  # With the boundary windows of the loads and stores and this CPU's answers.
  set(x87_windows_golden ${CMAKE_CURRENT_BINARY_DIR}/x87_windows_golden.txt)
  add_custom_command(OUTPUT ${x87_exec_golden} ${x87_windows_golden}
    COMMAND x87_exec_golden_gen ${x87_exec_golden} ${x87_windows_golden}
    DEPENDS x87_exec_golden_gen
    COMMENT "Golden tables of the lifted x87 sequences and boundary windows from the host's x87 unit")
  add_custom_target(x87_exec_golden ALL DEPENDS ${x87_exec_golden} ${x87_windows_golden} ${x87_cases_cpp})
else()
  set(x87_cases_cpp ${TALVO_HOST_BUILD}/lifter/x87_cases_lifted.cpp)
  set(x87_exec_golden ${TALVO_HOST_BUILD}/lifter/x87_exec_golden.txt)
  set(x87_windows_golden ${TALVO_HOST_BUILD}/lifter/x87_windows_golden.txt)
  if(NOT EXISTS ${x87_cases_cpp} OR NOT EXISTS ${x87_exec_golden} OR NOT EXISTS ${x87_windows_golden})
    message(FATAL_ERROR "build the x87_exec_golden target of ${TALVO_HOST_BUILD} first")
  endif()
  set_source_files_properties(${x87_cases_cpp} PROPERTIES COMPILE_OPTIONS "-Wno-unused-variable;-Wno-unused-label;-Wno-unused-but-set-variable")
endif()
talvo_add_gtest(NAME lifter_x87_exec_golden_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/x87_exec_golden_test.cpp ${x87_cases_cpp}
  LIBS talvo_x87
  ENV TALVO_X87_EXEC_GOLDEN=${x87_exec_golden})
target_compile_definitions(lifter_x87_exec_golden_test PRIVATE TALVO_X87_PATH_COUNTERS)
# Built as game modules are: no fused contraction.
target_compile_options(lifter_x87_exec_golden_test PRIVATE -ffp-contract=off)
if(TARGET x87_exec_golden)
  add_dependencies(lifter_x87_exec_golden_test x87_exec_golden)
endif()

# The float loads and stores of every path at their boundary windows,
# against this CPU's x87 unit and against the table written from it.
talvo_add_gtest(NAME lifter_x87_windows_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/x87_windows_test.cpp
  LIBS talvo_x87
  ENV TALVO_X87_WINDOWS_GOLDEN=${x87_windows_golden})
if(TARGET x87_exec_golden)
  add_dependencies(lifter_x87_windows_test x87_exec_golden)
endif()

# Lifted x87 code against native: runs off, 80-bit runs, double runs.
if(TALVO_BENCH AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(x87_bench_cpp ${CMAKE_CURRENT_BINARY_DIR}/x87_bench_lifted.cpp)
  add_custom_command(OUTPUT ${x87_bench_cpp}
    COMMAND x87_cases_gen ${x87_bench_cpp} bench
    DEPENDS x87_cases_gen ${CMAKE_CURRENT_LIST_DIR}/tests/x87_cases.h
    COMMENT "Lifting the x87 benchmark kernel")
  add_executable(x87_runs_bench ${CMAKE_CURRENT_LIST_DIR}/tests/x87_runs_bench.cpp ${x87_bench_cpp})
  target_link_libraries(x87_runs_bench PRIVATE talvo_x87 benchmark::benchmark)
  target_compile_options(x87_runs_bench PRIVATE -O2)
  set_source_files_properties(${x87_bench_cpp} PROPERTIES COMPILE_OPTIONS "-Wno-unused-variable;-Wno-unused-label;-Wno-unused-but-set-variable")
endif()
