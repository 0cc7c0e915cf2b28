# Threads that other threads end and suspend, the pseudo handles of the
# current thread and process, thread priorities and thread-local storage
# slots: one lifted guest (w32_single_guest of w32_guests.cmake) run from a
# read-only game folder, its output written from Windows' documentation.
# Included from runtime/kernel32/CMakeLists.txt.
# The threads it ends and suspends spin in lifted code: stopped by the
# signal's handler on x86-64 hosts, at the safe-point polls of the lifted
# loops elsewhere (and in a build with TALVO_SAFE_POINT_POLLS_FORCED).
w32_single_guest(w32thread)
add_test(NAME RuntimeGuests.w32thread
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_w32_guest.sh
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32thread_module> ${w32thread_exe}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/w32thread.txt)
set_tests_properties(RuntimeGuests.w32thread PROPERTIES TIMEOUT 300)

# Threads made and ended by the thousand; the host process is sampled
# between rounds and must not have grown with them.
w32_single_guest(w32churn)
add_test(NAME RuntimeGuests.thread_churn
  COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/thread_churn_test.py
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32churn_module> ${w32churn_exe})
set_tests_properties(RuntimeGuests.thread_churn PROPERTIES TIMEOUT 300)
talvo_pages16k(TESTS RuntimeGuests.w32thread RuntimeGuests.thread_churn)
if(CMAKE_CROSSCOMPILING)
  set_tests_properties(RuntimeGuests.thread_churn PROPERTIES ENVIRONMENT TALVO_EMULATED=1)
endif()
