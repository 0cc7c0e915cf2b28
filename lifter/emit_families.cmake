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
