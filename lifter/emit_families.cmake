# Tests of the integer, control, locked and string emitters.
if(NOT TARGET talvo_lift_snippets)
  return()
endif()

# Form test: the snippets of int_forms.h lifted at build time by the real
# emitters, compiled into the test, run beside the 32-bit native runner.
add_executable(int_forms_gen tests/int_forms_gen.cpp)
target_link_libraries(int_forms_gen PRIVATE talvo_lift_snippets)
set(int_forms_src ${CMAKE_CURRENT_BINARY_DIR}/int_forms_lifted.cpp)
add_custom_command(OUTPUT ${int_forms_src}
  COMMAND int_forms_gen ${int_forms_src}
  DEPENDS int_forms_gen
  COMMENT "Lifting the integer instruction forms")
talvo_add_gtest(NAME lifter_int_forms_test
  SOURCES tests/int_forms_test.cpp ${int_forms_src}
  LIBS talvo_lift_test_runtime)
get_property(native32_runner GLOBAL PROPERTY TALVO_NATIVE32_RUNNER)
target_compile_definitions(lifter_int_forms_test PRIVATE TALVO_NATIVE32_RUNNER="${native32_runner}")

# The bench guest of tests/guests (integer work at -O2) lifted whole into a
# game module: its output must equal its native -m32 twin's, and the
# benchmark times the two side by side.
get_property(bench_exe GLOBAL PROPERTY TALVO_GUEST_bench)
get_property(bench_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_bench)
get_property(bench_native GLOBAL PROPERTY TALVO_NATIVE32_bench)
get_property(bench_expected GLOBAL PROPERTY TALVO_GUEST_EXPECTED_bench)
if(COMMAND talvo_add_lifted AND bench_exe AND bench_native AND bench_expected
   AND EXISTS ${CMAKE_SOURCE_DIR}/runtime/tests/run_guest.sh)
  talvo_add_lifted(NAME lifted_bench EXE ${bench_exe} SYMBOLS ${bench_lists} DEPENDS guest_bench)
  if(TARGET lifted_bench)
    get_filename_component(bench_dir ${bench_exe} DIRECTORY)
    add_test(NAME LiftedBench.OutputEqualsTheNativeTwin
      COMMAND bash ${CMAKE_SOURCE_DIR}/runtime/tests/run_guest.sh
              $<TARGET_FILE:talvo_launch> $<TARGET_FILE:lifted_bench> ${bench_exe}
              ${bench_native} ${bench_expected} --game ${bench_dir})
    if(TALVO_BENCH)
      add_executable(lifted_int_bench bench/lifted_int_bench.cpp)
      target_link_libraries(lifted_int_bench PRIVATE benchmark::benchmark)
      target_compile_definitions(lifted_int_bench PRIVATE
        TALVO_LAUNCH="$<TARGET_FILE:talvo_launch>" TALVO_BENCH_MODULE="$<TARGET_FILE:lifted_bench>"
        TALVO_BENCH_EXE="${bench_exe}" TALVO_BENCH_DIR="${bench_dir}" TALVO_BENCH_NATIVE="${bench_native}")
      add_dependencies(lifted_int_bench talvo_launch lifted_bench_build)
    endif()
  endif()
endif()

# The header's integer and flag helpers against this CPU's instructions
# (x86-64 hosts: the test runs them in inline assembly).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  talvo_add_gtest(NAME lifter_int_helpers_test SOURCES tests/int_helpers_test.cpp)
endif()

# Exact text of the control transfers that leave a snippet.
talvo_add_gtest(NAME lifter_control_emit_test SOURCES tests/control_emit_test.cpp LIBS talvo_lifter_core)
