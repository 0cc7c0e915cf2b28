# File steps of the guest w32steps as a table of cases (run_steps.sh): on
# the build's disk, and with C:\saves on a second disk (root's).
# Included from runtime/kernel32/CMakeLists.txt after w32_guests.cmake.
w32_single_guest(w32steps -ladvapi32)
add_test(NAME RuntimeGuests.steps_here
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_steps.sh here
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32steps_module> ${w32steps_exe})
set_tests_properties(RuntimeGuests.steps_here PROPERTIES TIMEOUT 180)
# On other disks (tests/disks/on_disk.sh), each test's name, run_steps.sh's
# case and the disk: C:\saves on a second disk (root's); installed files
# deleted while the data folder's disk (a tmpfs, root's) fills and empties;
# installed files deleted and moved once the data disk is unmounted (root:
# umount -l of each disk; an ordinary account: fusermount -u -z of FAT);
# folders changed by another program while their time stays, on a disk of
# whole-second times (kernel32's kept listings).
set(steps_disk_tests)
foreach(row second:second:second gonefull:gonefull:second unmounted_ext4:unmounted:ext4
            unmounted_fat:unmounted:fat listings_ext2:listings:ext2)
  string(REPLACE ":" ";" row ${row})
  list(GET row 0 name)
  list(GET row 1 case)
  list(GET row 2 disk)
  add_test(NAME RuntimeDisks.steps_${name}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/disks/on_disk.sh ${disk}
            bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_steps.sh ${case}
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32steps_module> ${w32steps_exe})
  set_tests_properties(RuntimeDisks.steps_${name} PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
  list(APPEND steps_disk_tests RuntimeDisks.steps_${name})
endforeach()
talvo_privileged(TESTS ${steps_disk_tests})
# A listing read within the kernel's clock tick of a change, on the build's
# disk of fine times, is read again. (Not under the arm64 emulator, whose
# answers seldom come within the tick it needs.)
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME RuntimeGuests.steps_listing_floor
    COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_listing_floor.py
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32steps_module> ${w32steps_exe})
  set_tests_properties(RuntimeGuests.steps_listing_floor PROPERTIES TIMEOUT 180)
endif()
# The link tests copy and move through their links with it.
set_property(TEST RuntimeGuests.links_own RuntimeGuests.links_others APPEND PROPERTY
  ENVIRONMENT STEPS_MODULE=$<TARGET_FILE:w32steps_module> STEPS_EXE=${w32steps_exe})

# Copies put in place where the disk makes no links but renames without
# replacing (the kernel's exFAT and FAT drivers, macOS), with link()
# failing as there on the build's own disk. (Not under the arm64
# emulator, whose own loader would take the library.)
if(NOT CMAKE_CROSSCOMPILING)
  add_library(nolink_lib SHARED tests/nolink_lib.c)
  # Preloaded into the script's shell too, which has no sanitizer runtime.
  target_compile_options(nolink_lib PRIVATE -fno-sanitize=all)
  target_link_options(nolink_lib PRIVATE -fno-sanitize=all)
  add_test(NAME RuntimeGuests.steps_nolinks
    COMMAND bash -c "ASAN_OPTIONS=\${ASAN_OPTIONS:+\$ASAN_OPTIONS:}verify_asan_link_order=0 LD_PRELOAD=\$0 exec bash \"\$@\""
            $<TARGET_FILE:nolink_lib> ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_steps.sh nolinks
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32steps_module> ${w32steps_exe})
  set_tests_properties(RuntimeGuests.steps_nolinks PROPERTIES TIMEOUT 180)
  # The order in which a deleted installed file is hidden and its overlay
  # copy removed, the calls recorded by a library preloaded into the
  # launcher (it reads descriptors' names from Linux's /proc).
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    add_library(calls_lib SHARED tests/calls_lib.c)
    target_compile_options(calls_lib PRIVATE -fno-sanitize=all)
    target_link_options(calls_lib PRIVATE -fno-sanitize=all)
    target_link_libraries(calls_lib PRIVATE ${CMAKE_DL_LIBS})
    add_test(NAME RuntimeGuests.steps_order
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_steps.sh order
              ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32steps_module> ${w32steps_exe})
    set_tests_properties(RuntimeGuests.steps_order PROPERTIES TIMEOUT 180
      ENVIRONMENT CALLS_LIB=$<TARGET_FILE:calls_lib>)
    # Flushes and writes a disk refuses, through the same library.
    add_test(NAME RuntimeGuests.steps_refused
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_steps.sh refused
              ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32steps_module> ${w32steps_exe})
    set_tests_properties(RuntimeGuests.steps_refused PROPERTIES TIMEOUT 180
      ENVIRONMENT CALLS_LIB=$<TARGET_FILE:calls_lib>)
  endif()
endif()
