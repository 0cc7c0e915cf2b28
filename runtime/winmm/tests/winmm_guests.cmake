# The winmm test guests (multimedia timers, wave output), built with
# mingw-w64 against kernel32 and winmm only, lifted and run through the
# launcher. Their expected output is written from what the functions must
# do. Included from runtime/winmm/CMakeLists.txt.

set(mm_manifest ${CMAKE_CURRENT_BINARY_DIR}/mm_empty.manifest)
if(NOT EXISTS ${mm_manifest})
  file(WRITE ${mm_manifest} "")
endif()
foreach(g mmtimer mmwave mmnodev)
  talvo_add_guest(NAME ${g} LISTS
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/${g}.c ${CMAKE_SOURCE_DIR}/tests/guests/lib/tg_mem.c
    CFLAGS -O2 -g -I${TALVO_GUEST_INCLUDE}
    LDFLAGS -nostdlib -Wl,-e,_w32_start -Wl,--subsystem,console -lwinmm -lkernel32 -lgcc
    DEPENDS ${TALVO_W32_GUEST_H})
  get_property(exe GLOBAL PROPERTY TALVO_GUEST_${g})
  get_property(lists GLOBAL PROPERTY TALVO_GUEST_LISTS_${g})
  talvo_add_lifted(NAME ${g}_module EXE ${exe} SYMBOLS ${lists} MANIFEST ${mm_manifest} DEPENDS guest_${g})
endforeach()

get_property(mmtimer_exe GLOBAL PROPERTY TALVO_GUEST_mmtimer)
get_filename_component(mmtimer_dir ${mmtimer_exe} DIRECTORY)
add_test(NAME RuntimeGuests.mmtimer
  COMMAND bash ${TALVO_RUN_WIN32_GUEST}
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:mmtimer_module> ${mmtimer_exe}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/mmtimer.txt --game ${mmtimer_dir})
set_tests_properties(RuntimeGuests.mmtimer PROPERTIES TIMEOUT 120)

# The wave guest on SDL's disk driver (the device's file holds the tone) and
# as a background run on the dummy driver; the AUDIO_DUMP file in both.
get_property(mmwave_exe GLOBAL PROPERTY TALVO_GUEST_mmwave)
get_filename_component(mmwave_dir ${mmwave_exe} DIRECTORY)
foreach(mode disk dummy)
  add_test(NAME RuntimeGuests.mmwave_${mode}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_mmwave.sh ${mode}
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:mmwave_module> ${mmwave_exe}
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/mmwave.txt --game ${mmwave_dir})
  set_tests_properties(RuntimeGuests.mmwave_${mode} PROPERTIES TIMEOUT 120)
endforeach()

# The wave guest on a device that stops taking data while it plays (the
# reader of its FIFO stopped).
add_test(NAME RuntimeGuests.mmwave_stalled
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_mmstall.sh
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:mmwave_module> ${mmwave_exe}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/mmwave.txt --game ${mmwave_dir})
set_tests_properties(RuntimeGuests.mmwave_stalled PROPERTIES TIMEOUT 120)

# A machine whose sound cannot be used: SDL with no audio driver that works
# (nonexistent), and with one whose device cannot be opened (ALSA with an
# empty configuration, so no device is there even on a machine with a sound
# card; macOS has no ALSA driver at all). The game is told there is no
# device and goes on.
get_property(mmnodev_exe GLOBAL PROPERTY TALVO_GUEST_mmnodev)
get_filename_component(mmnodev_dir ${mmnodev_exe} DIRECTORY)
set(mm_no_alsa_devices ${CMAKE_CURRENT_BINARY_DIR}/mm_no_alsa_devices.conf)
if(NOT EXISTS ${mm_no_alsa_devices})
  file(WRITE ${mm_no_alsa_devices} "")
endif()
foreach(driver nonexistent alsa)
  add_test(NAME RuntimeGuests.mmnodev_${driver}
    COMMAND ${CMAKE_COMMAND} -E env --unset=MMNODEV_BACKGROUND SDL_AUDIO_DRIVER=${driver}
            ALSA_CONFIG_PATH=${mm_no_alsa_devices}
            bash ${TALVO_RUN_WIN32_GUEST}
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:mmnodev_module> ${mmnodev_exe}
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/mmnodev.txt --game ${mmnodev_dir})
  set_tests_properties(RuntimeGuests.mmnodev_${driver} PROPERTIES TIMEOUT 120)
endforeach()

# A device that opened once and cannot be opened again: taken by another
# program, not missing.
add_test(NAME RuntimeGuests.mmnodev_busy
  COMMAND ${CMAKE_COMMAND} -E env --unset=MMNODEV_BACKGROUND
          bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_mmbusy.sh
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:mmnodev_module> ${mmnodev_exe}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/mmbusy.txt)
set_tests_properties(RuntimeGuests.mmnodev_busy PROPERTIES TIMEOUT 120)

# A host device whose open never returns (a FIFO with no reader, through
# ALSA's file plugin and through SDL's disk driver; a stopped PulseAudio
# server behind ALSA's pulse plugin): every call comes back in bounded time
# and the game goes on. The target's own SDL build (the arm64 cross build)
# has no ALSA: there the disk driver's FIFO stands for every stuck device.
set(mm_stuck_drivers disk)
if(NOT CMAKE_CROSSCOMPILING)
  list(APPEND mm_stuck_drivers alsa pulse)
endif()
foreach(driver ${mm_stuck_drivers})
  add_test(NAME RuntimeGuests.mmnodev_stuck_${driver}
    COMMAND ${CMAKE_COMMAND} -E env --unset=MMNODEV_BACKGROUND
            bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_mmstuck.sh ${driver}
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:mmnodev_module> ${mmnodev_exe}
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/mmstuck.txt)
  set_tests_properties(RuntimeGuests.mmnodev_stuck_${driver} PROPERTIES TIMEOUT 120)
endforeach()
