# Tests of the integer, control, locked and string emitters. The form test
# needs the instruction oracle, which runs x86 code on this CPU.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|i.86")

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
endif()

# Guests of tests/guests lifted whole into game modules and run through the
# launcher: their output and exit code must equal their native -m32 twins'
# (integer work, calls and returns, tail calls, jump tables, setjmp/longjmp,
# flags read after a return). The bench guest is also timed beside its twin.
find_program(TALVO_MINGW_OBJDUMP i686-w64-mingw32-objdump REQUIRED)
foreach(n bench flow switch_o2 switch_os jt_asm flags_ret)
  get_property(g_exe GLOBAL PROPERTY TALVO_GUEST_${n})
  get_property(g_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_${n})
  get_property(g_native GLOBAL PROPERTY TALVO_NATIVE32_${n})
  get_property(g_expected GLOBAL PROPERTY TALVO_GUEST_EXPECTED_${n})
  get_property(g_manifest GLOBAL PROPERTY TALVO_GUEST_MANIFEST_${n})
  if(NOT g_exe OR NOT g_native OR NOT g_expected)
    message(FATAL_ERROR "lifted guest ${n}: its guest, native twin or expected output is missing")
  endif()
  set(g_deps guest_${n})
  set(g_manifest_args "")
  if(g_manifest)
    if(TARGET guest_manifest_${n})
      list(APPEND g_deps guest_manifest_${n})
    endif()
    # The guest's longjmp leaves through an indirect jmp: a resume site.
    set(g_resume ${CMAKE_CURRENT_BINARY_DIR}/${n}_resume.manifest)
    add_custom_command(OUTPUT ${g_resume}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/resume_manifest.py
              ${TALVO_MINGW_OBJDUMP} ${g_exe} _tg_longjmp ${g_manifest} ${g_resume}
      DEPENDS ${g_exe} ${g_manifest} ${CMAKE_CURRENT_SOURCE_DIR}/tests/resume_manifest.py ${g_deps}
      VERBATIM)
    add_custom_target(${n}_resume_manifest DEPENDS ${g_resume})
    set(g_manifest_args MANIFEST ${g_resume})
    set(g_deps ${n}_resume_manifest ${g_resume})
  endif()
  talvo_add_lifted(NAME lifted_${n} EXE ${g_exe} SYMBOLS ${g_lists} ${g_manifest_args} DEPENDS ${g_deps})
  get_filename_component(g_dir ${g_exe} DIRECTORY)
  add_test(NAME LiftedGuest.${n}OutputEqualsTheNativeTwin
    COMMAND bash ${CMAKE_SOURCE_DIR}/runtime/launcher/tests/run_guest.sh
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:lifted_${n}> ${g_exe}
            ${g_native} ${g_expected} --game ${g_dir})
endforeach()
# The header's helpers are all inlined into these modules (a copy left out
# of line keeps the flags and registers of its callers in memory).
if(NOT CMAKE_NM)
  message(FATAL_ERROR "nm is required for the inlined-helper check")
endif()
add_test(NAME LiftedGuest.headerHelpersAllInline
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/helpers_inline_check.sh ${CMAKE_NM}
          $<TARGET_FILE:lifted_bench> $<TARGET_FILE:lifted_flow> $<TARGET_FILE:lifted_switch_o2>
          $<TARGET_FILE:lifted_switch_os> $<TARGET_FILE:lifted_jt_asm>)
if(TALVO_BENCH)
  get_property(bench_exe GLOBAL PROPERTY TALVO_GUEST_bench)
  # The native reference: the same C built for x86-64.
  talvo_add_native64(NAME bench
    SOURCES ${CMAKE_SOURCE_DIR}/tests/guests/bench.c ${CMAKE_SOURCE_DIR}/tests/guests/lib/tg_rt.c
            ${CMAKE_SOURCE_DIR}/tests/guests/lib/native_shim.c
    CFLAGS -O2 -I${CMAKE_SOURCE_DIR}/tests/guests/include DEPENDS ${CMAKE_SOURCE_DIR}/tests/guests/include/tg.h)
  get_property(bench_native GLOBAL PROPERTY TALVO_NATIVE64_bench)
  get_filename_component(bench_dir ${bench_exe} DIRECTORY)
  add_executable(lifted_int_bench bench/lifted_int_bench.cpp)
  target_link_libraries(lifted_int_bench PRIVATE benchmark::benchmark)
  target_compile_definitions(lifted_int_bench PRIVATE
    TALVO_LAUNCH="$<TARGET_FILE:talvo_launch>" TALVO_BENCH_MODULE="$<TARGET_FILE:lifted_bench>"
    TALVO_BENCH_EXE="${bench_exe}" TALVO_BENCH_DIR="${bench_dir}" TALVO_BENCH_NATIVE="${bench_native}")
  add_dependencies(lifted_int_bench talvo_launch lifted_bench_build native64_bench)
endif()

# The header's integer and flag helpers against this CPU's instructions
# (x86-64 hosts: the test runs them in inline assembly).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  talvo_add_gtest(NAME lifter_int_helpers_test SOURCES tests/int_helpers_test.cpp)
endif()

# Exact text of the control transfers that leave a snippet (the lifter runs
# on the build machine only).
if(NOT CMAKE_CROSSCOMPILING)
  talvo_add_gtest(NAME lifter_control_emit_test SOURCES tests/control_emit_test.cpp LIBS talvo_lifter_core)
endif()
