# Threads that other threads end and suspend, the pseudo handles of the
# current thread and process, thread priorities and thread-local storage
# slots: one lifted guest (w32_single_guest of w32_guests.cmake) run from a
# read-only game folder, its output written from Windows' documentation.
# Included from runtime/kernel32/CMakeLists.txt.
# A thread is ended between two lifted instructions only where the host's
# unwind tables are exact at every instruction (x86-64); elsewhere the
# spinning threads this guest ends would not stop.
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  talvo_host_only(NAME RuntimeGuests.w32thread
                  REASON "threads spinning in lifted code are ended only on x86-64 hosts")
  return()
endif()
w32_single_guest(w32thread)
add_test(NAME RuntimeGuests.w32thread
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_w32_guest.sh
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32thread_module> ${w32thread_exe}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/w32thread.txt)
set_tests_properties(RuntimeGuests.w32thread PROPERTIES TIMEOUT 300)
