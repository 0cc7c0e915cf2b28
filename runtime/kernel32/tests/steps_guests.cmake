# File steps of the guest w32steps as a table of cases (run_steps.sh): on
# the build's disk, and with C:\saves on a second disk (root's).
# Included from runtime/kernel32/CMakeLists.txt after w32_guests.cmake.
w32_single_guest(w32steps)
add_test(NAME RuntimeGuests.steps_here
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_steps.sh here
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32steps_module> ${w32steps_exe})
set_tests_properties(RuntimeGuests.steps_here PROPERTIES TIMEOUT 180)
add_test(NAME RuntimeDisks.steps_second
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/disks/on_disk.sh second
          bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_steps.sh second
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32steps_module> ${w32steps_exe})
set_tests_properties(RuntimeDisks.steps_second PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
talvo_privileged(TESTS RuntimeDisks.steps_second)
# The link tests copy and move through their links with it.
set_property(TEST RuntimeGuests.links_own RuntimeGuests.links_others APPEND PROPERTY
  ENVIRONMENT STEPS_MODULE=$<TARGET_FILE:w32steps_module> STEPS_EXE=${w32steps_exe})
