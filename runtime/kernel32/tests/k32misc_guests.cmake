# Lifted guests of heaps and movable memory (w32heap), strings, times and
# text conversion (w32text), a walk of the whole address space (w32walk),
# file attributes kept from one run of the game to the next, names that are
# NULL and sizes at 4 GiB (w32attrib), and the limits an account may set
# (w32limits).
# Included from runtime/kernel32/CMakeLists.txt after w32_guests.cmake.

w32_single_guest(w32heap)
w32_single_guest(w32text -luser32)
w32_single_guest(w32walk)
foreach(g w32heap w32text w32walk)
  add_test(NAME RuntimeGuests.${g}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_w32_guest.sh
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:${g}_module> ${${g}_exe}
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/${g}.txt)
  set_tests_properties(RuntimeGuests.${g} PROPERTIES TIMEOUT 120)
endforeach()

w32_single_guest(w32attrib)
add_test(NAME RuntimeGuests.w32attrib_two_runs
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_w32_runs.sh
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32attrib_module> ${w32attrib_exe}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/w32attrib.txt first second)
set_tests_properties(RuntimeGuests.w32attrib_two_runs PROPERTIES TIMEOUT 180)

# The limits an account may set (descriptors, file size, threads, address
# space), each on the real process: the game goes on with Windows' errors,
# or is refused with one line.
# A sanitizer maps terabytes of shadow memory at the start, so no
# address-space limit can be set on a sanitized launcher.
w32_single_guest(w32limits -lwinmm)
set(limit_cases files size threads)
if(NOT TALVO_SANITIZE AND NOT TALVO_TSAN)
  list(APPEND limit_cases space)
endif()
foreach(what ${limit_cases})
  add_test(NAME RuntimeGuests.limits_${what}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_limits.sh
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32limits_module> ${w32limits_exe} ${what})
  set_tests_properties(RuntimeGuests.limits_${what} PROPERTIES TIMEOUT 120)
  talvo_pages16k(TESTS RuntimeGuests.limits_${what})
endforeach()
talvo_pages16k(TESTS RuntimeGuests.w32heap RuntimeGuests.w32text RuntimeGuests.w32walk RuntimeGuests.w32attrib_two_runs)
