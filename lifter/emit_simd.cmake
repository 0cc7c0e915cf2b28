# Tests of the MMX and SSE emitters and of the instruction-form test
# generators, and the form tests themselves.

talvo_add_gtest(NAME lifter_simd_emit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/simd_emit_test.cpp
  LIBS talvo_lifter_core)

# The header's packed helpers against this CPU's own MMX and SSE2.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  talvo_add_gtest(NAME lifter_simd_helpers_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/lifted_simd_test.cpp
    LIBS talvo_x87)
endif()

talvo_add_gtest(NAME lifter_form_gen_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/form_tests_test.cpp
  LIBS talvo_lifter_core)

# How the x87 form runner compares C1 after fcomi/fucomi, for a processor
# that leaves it as the library does and for one that clears it.
talvo_add_gtest(NAME lifter_form_c1_compare_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/forms/tests/c1_compare_test.cpp)

# The form tests: talvo_lift's form-test sources over the test guests, each
# compiled with its lifted snippets into a runner that compares every form
# with this CPU through the 32-bit native runner of the instruction oracle.
# Deferred to the end of the folder: the oracle is set up after this file.
set(lifter_simd_dir ${CMAKE_CURRENT_LIST_DIR})
function(lifter_form_tests)
  # The oracle runs x86 code on this CPU: x86 hosts only.
  get_property(form_runner_native GLOBAL PROPERTY TALVO_NATIVE32_RUNNER)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|i.86")
    add_executable(lift_form_gen ${lifter_simd_dir}/forms/gen_forms.cpp)
    target_link_libraries(lift_form_gen PRIVATE talvo_lifter_core)

    # kind, FORM_KIND value, sources of lifted functions, guests (mmx: the
    # generator's own MMX encodings). The x87 forms are thousands of lifted
    # snippets and sequences (about 20 MB of C++): in 24 sources each
    # compile stays within a few hundred MB and well under a minute, and
    # they run side by side.
    set(form_sets "x87:1:24:fp_x87" "int:2:1:bench,flow,switch_o2,k32app" "sse:3:1:fp_sse" "mmx:4:1:")
    foreach(set ${form_sets})
      string(REPLACE ":" ";" parts ${set})
      list(GET parts 0 kind)
      list(GET parts 1 number)
      list(GET parts 2 chunks)
      list(LENGTH parts n)
      set(guests "")
      if(n GREATER 3)
        list(GET parts 3 guests)
        string(REPLACE "," ";" guests "${guests}")
      endif()
      set(args "")
      set(deps "")
      foreach(g ${guests})
        get_property(exe GLOBAL PROPERTY TALVO_GUEST_${g})
        get_property(lists GLOBAL PROPERTY TALVO_GUEST_LISTS_${g})
        if(NOT exe)
          message(FATAL_ERROR "form tests: no test guest ${g}")
        endif()
        list(APPEND args ${exe} ${lists})
        list(APPEND deps guest_${g} ${exe} ${lists}/functions.tsv)
      endforeach()
      # x87: also the exported functions of Debian's i686 libquadmath and
      # libgfortran, whose numeric code is x87 throughout.
      if(kind STREQUAL "x87")
        foreach(dll libquadmath-0 libgfortran-5)
          talvo_mingw_dll(first ${dll})
          list(APPEND args ${first} -)
          list(APPEND deps ${first})
        endforeach()
      endif()
      # The table's source, and with more than one chunk the lifted
      # functions' sources beside it (named here: the generator writes
      # exactly these).
      set(src ${CMAKE_CURRENT_BINARY_DIR}/forms/${kind}_forms.cpp)
      set(srcs ${src})
      if(chunks GREATER 1)
        math(EXPR last "${chunks} - 1")
        foreach(i RANGE ${last})
          list(APPEND srcs ${CMAKE_CURRENT_BINARY_DIR}/forms/${kind}_forms_${i}.cpp)
        endforeach()
      endif()
      add_custom_command(OUTPUT ${srcs}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/forms
        COMMAND lift_form_gen ${kind} ${src} ${chunks} ${args}
        DEPENDS lift_form_gen ${deps}
        COMMENT "form-test source: ${kind}" VERBATIM)
      # Thousands of lifted snippets: optimising them takes minutes and tests
      # nothing the unoptimised code does not.
      set_source_files_properties(${srcs} PROPERTIES COMPILE_OPTIONS "-O0;-g0")
      # The snippets once, for the runner and (x87) its check below.
      add_library(lift_${kind}_form_rows OBJECT ${srcs})
      target_compile_definitions(lift_${kind}_form_rows PRIVATE FORM_KIND=${number})
      target_include_directories(lift_${kind}_form_rows PRIVATE ${lifter_simd_dir}/forms)
      target_link_libraries(lift_${kind}_form_rows PRIVATE talvo_lift_test_runtime talvo_lift_oracle talvo_x87)
      set(runners lift_${kind}_forms)
      if(kind STREQUAL "x87")
        list(APPEND runners lift_x87_forms_c1_skipped lift_x87_forms_c1_unseen lift_x87_forms_c1_cleared)
      endif()
      foreach(runner ${runners})
        add_executable(${runner} ${lifter_simd_dir}/forms/form_runner.cpp $<TARGET_OBJECTS:lift_${kind}_form_rows>)
        target_compile_definitions(${runner} PRIVATE FORM_KIND=${number})
        target_include_directories(${runner} PRIVATE ${lifter_simd_dir}/forms)
        target_link_libraries(${runner} PRIVATE talvo_lift_test_runtime talvo_lift_oracle talvo_x87)
        add_dependencies(${runner} talvo_native32_runner)
      endforeach()
      # The rows expected to be skipped, as unimplemented in lifted code.
      add_test(NAME lifter_${kind}_forms
        COMMAND lift_${kind}_forms ${form_runner_native} ${lifter_simd_dir}/forms/${kind}_skips.txt)
      set_tests_properties(lifter_${kind}_forms PROPERTIES SKIP_RETURN_CODE 77)
      if(kind STREQUAL "x87")
        # The runner with the rows that store the status word after
        # fcomi/fucomi skipped whole (as they once were): the run must fail,
        # on any processor, rather than pass with rows left unchecked.
        target_compile_definitions(lift_x87_forms_c1_skipped PRIVATE FORM_RUNNER_SKIP_C1_ROWS)
        add_test(NAME lifter_x87_forms_fail_on_rows_left_out
          COMMAND lift_x87_forms_c1_skipped ${form_runner_native} ${lifter_simd_dir}/forms/x87_skips.txt 1)
        set_tests_properties(lifter_x87_forms_fail_on_rows_left_out PROPERTIES
          PASS_REGULAR_EXPRESSION "FAIL [1-9][0-9]* rows skipped without an unimplemented instruction")
        # The same rows counted as passed without being run: every count
        # adds up, and only the check that each was compared can say so.
        target_compile_definitions(lift_x87_forms_c1_unseen PRIVATE FORM_RUNNER_PASS_C1_ROWS)
        add_test(NAME lifter_x87_forms_fail_on_rows_passed_unseen
          COMMAND lift_x87_forms_c1_unseen ${form_runner_native} ${lifter_simd_dir}/forms/x87_skips.txt 1)
        set_tests_properties(lifter_x87_forms_fail_on_rows_passed_unseen PROPERTIES
          PASS_REGULAR_EXPRESSION
            "FAIL 0 of [1-9][0-9]* rows that store the status word after fcomi/fucomi were compared")
        # The rows compared as for a processor that clears C1 at
        # fcomi/fucomi (the library leaves it): every row passes, those that
        # store the status word after them from states chosen for that.
        target_compile_definitions(lift_x87_forms_c1_cleared PRIVATE FORM_RUNNER_AS_IF_C1_CLEARED)
        add_test(NAME lifter_x87_forms_as_for_a_processor_clearing_c1
          COMMAND lift_x87_forms_c1_cleared ${form_runner_native} ${lifter_simd_dir}/forms/x87_skips.txt)
        set_tests_properties(lifter_x87_forms_as_for_a_processor_clearing_c1 PROPERTIES
          PASS_REGULAR_EXPRESSION "[1-9][0-9]* rows store the status word after fcomi/fucomi, compared from states with C1 clear"
          FAIL_REGULAR_EXPRESSION "FAIL|native runner:|[1-9][0-9]* failed")
      endif()
    endforeach()
  endif()
endfunction()
cmake_language(DEFER CALL lifter_form_tests)

# Guests of hand-written SSE functions, lifted whole and run through the
# launcher. xmm_calls: XMM registers across calls in lifted code (the
# generated functions keep them in locals), beside its native -m32 twin.
# xmm_flags: MXCSR flags after operations whose operand tests the lifted
# code leaves out (a library result that is a denormal, then used), against
# the host SSE unit's flags in the expected file, since the qemu-i386 that
# runs native 32-bit twins here does not raise DE.
set(xmm_tg ${CMAKE_SOURCE_DIR}/tests/guests)
foreach(g xmm_calls xmm_flags)
  set(xmm_src ${CMAKE_CURRENT_LIST_DIR}/tests/modules/${g}.c)
  talvo_add_guest(NAME ${g} LISTS
    SOURCES ${xmm_src} ${xmm_tg}/lib/tg_rt.c ${xmm_tg}/lib/tg_mem.c
    CFLAGS -O2 -I${xmm_tg}/include -msse2
    LDFLAGS -nostdlib -Wl,-e,_tg_start -Wl,--subsystem,console -lkernel32 -lgcc
    DEPENDS ${xmm_tg}/include/tg.h)
  get_property(${g}_exe GLOBAL PROPERTY TALVO_GUEST_${g})
  get_property(xmm_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_${g})
  talvo_add_lifted(NAME lifted_${g} EXE ${${g}_exe} SYMBOLS ${xmm_lists} DEPENDS guest_${g})
  get_filename_component(${g}_dir ${${g}_exe} DIRECTORY)
endforeach()
talvo_add_native32(NAME xmm_calls
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/modules/xmm_calls.c ${xmm_tg}/lib/tg_rt.c ${xmm_tg}/lib/native_shim.c
  CFLAGS -O2 -I${xmm_tg}/include -msse2 -fno-pie -no-pie -pthread
  DEPENDS ${xmm_tg}/include/tg.h)
get_property(xmm_calls_native GLOBAL PROPERTY TALVO_NATIVE32_xmm_calls)
add_test(NAME LiftedGuest.XmmRegistersCrossCallsBothWays
  COMMAND bash ${CMAKE_SOURCE_DIR}/runtime/launcher/tests/run_guest.sh
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:lifted_xmm_calls> ${xmm_calls_exe} ${xmm_calls_native}
          ${CMAKE_CURRENT_LIST_DIR}/tests/modules/xmm_calls.expected --game ${xmm_calls_dir})
add_test(NAME LiftedGuest.XmmFlagsOfDenormalResultsTakenAsKnown
  COMMAND bash ${CMAKE_SOURCE_DIR}/runtime/launcher/tests/run_win32_guest.sh
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:lifted_xmm_flags> ${xmm_flags_exe}
          ${CMAKE_CURRENT_LIST_DIR}/tests/modules/xmm_flags.expected --game ${xmm_flags_dir})

# The C guest sse_flags, lifted whole: MXCSR flags its callers keep in the
# host reach a function that reads MXCSR behind plain calls, and stay kept
# across a call that reads nothing. Against its x86-64 twin, the processor's
# own flags (qemu-i386 runs the 32-bit one here).
get_property(sse_flags_exe GLOBAL PROPERTY TALVO_GUEST_sse_flags)
get_property(sse_flags_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_sse_flags)
get_property(sse_flags_native GLOBAL PROPERTY TALVO_NATIVE64_sse_flags)
get_property(sse_flags_expected GLOBAL PROPERTY TALVO_GUEST_EXPECTED_sse_flags)
talvo_add_lifted(NAME lifted_sse_flags EXE ${sse_flags_exe} SYMBOLS ${sse_flags_lists} DEPENDS guest_sse_flags)
get_filename_component(sse_flags_dir ${sse_flags_exe} DIRECTORY)
add_test(NAME LiftedGuest.SseFlagsSeenBehindPlainCalls
  COMMAND bash ${CMAKE_SOURCE_DIR}/runtime/launcher/tests/run_guest.sh
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:lifted_sse_flags> ${sse_flags_exe} ${sse_flags_native}
          ${sse_flags_expected} --game ${sse_flags_dir})

# A game module refuses fast-math flags at configure time.
foreach(flag -ffast-math -Ofast -ffp-contract=fast)
  add_test(NAME GameModule.RefusesFastMath${flag}
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/tests/fast_math_refused
            -B ${CMAKE_CURRENT_BINARY_DIR}/fast_math_refused${flag}
            -DTALVO_ROOT=${CMAKE_SOURCE_DIR} -DFAST_FLAG=${flag})
  set_tests_properties(GameModule.RefusesFastMath${flag} PROPERTIES
    PASS_REGULAR_EXPRESSION "a game module refuses fast math[^(]*\\(${flag}\\)")
endforeach()
