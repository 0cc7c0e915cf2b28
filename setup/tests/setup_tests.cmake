# Tests of the setup engine and its command line.
set(SETUP_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)

# The tests' table of known inputs: the small installer inputs under
# tests/inputs.
set(test_table ${CMAKE_CURRENT_BINARY_DIR}/known_inputs_test.cpp)
orindel_known_inputs(OUT ${test_table} INPUTS
  "Test Amber Tide 1.0" "Installer Tome.zpa" "${SETUP_TESTS}/inputs/ambt/Installer Tome.zpa"
  "Test Veiled Spire 1.0" "Installer Tome.zpa" "${SETUP_TESTS}/inputs/vspr/Installer Tome.zpa"
  "Test Patch 1.0" "-" "${SETUP_TESTS}/inputs/ThvlVspr_126a_English.exe")

talvo_add_gtest(NAME setup_engine_test
  SOURCES ${SETUP_TESTS}/child_test.cpp ${SETUP_TESTS}/inputs_test.cpp ${SETUP_TESTS}/install_test.cpp
          ${SETUP_TESTS}/progress_test.cpp ${SETUP_TESTS}/maps_test.cpp ${test_table}
  LIBS talvo_setup_engine)
target_compile_definitions(setup_engine_test PRIVATE
  SETUP_TEST_KITS="${SETUP_TESTS}/kits" SETUP_TEST_INPUTS="${SETUP_TESTS}/inputs"
  SETUP_SAMPLE_KIT="${CMAKE_CURRENT_SOURCE_DIR}/sample/kit")
# Install and map import on a disk without a rename that refuses to
# replace, made in the test's own process (rename and renameat2 stand in
# for the C library's there).
talvo_add_gtest(NAME setup_fuse_like_disk_test
  SOURCES ${SETUP_TESTS}/fuse_like_disk_test.cpp ${SETUP_TESTS}/fuse_like_disk.c ${test_table}
  LIBS talvo_setup_engine)
target_compile_definitions(setup_fuse_like_disk_test PRIVATE
  SETUP_TEST_KITS="${SETUP_TESTS}/kits" SETUP_TEST_INPUTS="${SETUP_TESTS}/inputs")

# A map file the user may not read: root reads it whatever its mode.
talvo_privileged(CASES OrindelMapsTest.NamesNumbersAndAlreadyInstalled)

talvo_add_gtest(NAME setup_model_test SOURCES ${SETUP_TESTS}/model_test.cpp ${test_table} LIBS talvo_setup_window)
target_compile_definitions(setup_model_test PRIVATE
  SETUP_TEST_KITS="${SETUP_TESTS}/kits" SETUP_TEST_INPUTS="${SETUP_TESTS}/inputs")

talvo_add_gtest(NAME setup_views_test SOURCES ${SETUP_TESTS}/views_test.cpp ${test_table} LIBS talvo_setup_window)
target_compile_definitions(setup_views_test PRIVATE
  SETUP_TEST_KITS="${SETUP_TESTS}/kits" SETUP_TEST_INPUTS="${SETUP_TESTS}/inputs")

# The command line on the test kits, with the tests' table; and the
# application itself, whose table of the game's inputs holds no digests.
orindel_variant(NAME orindel_test_cli DIR test_cli TABLE ${test_table})
add_test(NAME setup_cli_test
  COMMAND ${TALVO_DEBIAN_PYTHON} ${SETUP_TESTS}/cli_test.py
          $<TARGET_FILE:orindel_test_cli> $<TARGET_FILE:Orindel> ${SETUP_TESTS})

# The tests' power cut (step_procs.kill_session) against a stand-in for
# /proc that shows a late child: every process stopped before any is killed.
add_test(NAME setup_step_procs_test COMMAND ${TALVO_DEBIAN_PYTHON} ${SETUP_TESTS}/step_procs_test.py)

# Install and map import with the data folder on exFAT and FAT images
# mounted through FUSE (skipped, saying why, where FUSE is closed to the
# account and to a user namespace of its own).
foreach(disk exfat fat)
  add_test(NAME setup_disk_${disk}
    COMMAND ${TALVO_DEBIAN_PYTHON} ${SETUP_TESTS}/disk_test.py $<TARGET_FILE:orindel_test_cli> ${SETUP_TESTS} ${disk})
  set_tests_properties(setup_disk_${disk} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endforeach()
talvo_privileged(TESTS setup_disk_exfat setup_disk_fat)

# A ready game's folder on a FUSE disk whose daemon was killed (ENOTCONN):
# every verb says the data folder cannot be read (skipped, saying why,
# where FUSE is closed to the account).
add_test(NAME setup_unreachable_data
  COMMAND ${TALVO_DEBIAN_PYTHON} ${SETUP_TESTS}/unreachable_test.py $<TARGET_FILE:orindel_test_cli> ${SETUP_TESTS})
set_tests_properties(setup_unreachable_data PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
talvo_privileged(TESTS setup_unreachable_data)

# The window's previews, read back with Pillow; and under a preloaded
# library that makes every colour image fail.
add_library(orindel_no_surface MODULE ${SETUP_TESTS}/no_surface.c)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ORINDEL_TEST_CAIRO REQUIRED IMPORTED_TARGET cairo)
target_link_libraries(orindel_no_surface PRIVATE PkgConfig::ORINDEL_TEST_CAIRO ${CMAKE_DL_LIBS})
add_test(NAME setup_render_test COMMAND ${TALVO_DEBIAN_PYTHON} ${SETUP_TESTS}/render_test.py $<TARGET_FILE:Orindel>
  $<TARGET_FILE:orindel_no_surface>)

# The window application under a private X server.
add_test(NAME setup_app_test
  COMMAND ${TALVO_DEBIAN_PYTHON} ${SETUP_TESTS}/app_test.py $<TARGET_FILE:orindel_test_cli> ${SETUP_TESTS}/kits)

# The window on the test kits under a window manager: full screen, a failed
# build's log tail and the way back to "Build", inputs checked again, and
# nothing drawn once the window is gone (a preloaded library counts the
# frames presented).
add_library(orindel_count_frames MODULE ${SETUP_TESTS}/count_frames.c)
target_link_libraries(orindel_count_frames PRIVATE ${CMAKE_DL_LIBS})
add_test(NAME setup_app_window_test
  COMMAND ${TALVO_DEBIAN_PYTHON} ${SETUP_TESTS}/app_window_test.py $<TARGET_FILE:orindel_test_cli> ${SETUP_TESTS}/kits
          ${SETUP_TESTS}/inputs $<TARGET_FILE:orindel_count_frames>)

# The window's choosers, clicks and keys as a user meets them: the
# platform's chooser (zenity) on a private X server with a window manager.
find_program(TALVO_ZENITY zenity REQUIRED)
find_program(TALVO_OPENBOX openbox REQUIRED)
add_test(NAME setup_window_user
  COMMAND ${TALVO_DEBIAN_PYTHON} ${SETUP_TESTS}/window_user_test.py $<TARGET_FILE:orindel_test_cli> ${SETUP_TESTS}/kits
          ${SETUP_TESTS}/inputs)

# A person's second round: names a chooser cannot convert, a data folder
# that cannot be written, long names, the ways back, another Orindel's step
# and a window closed during one, the chooser above its window.
add_test(NAME setup_window_hand
  COMMAND ${TALVO_DEBIAN_PYTHON} ${SETUP_TESTS}/window_hand_test.py $<TARGET_FILE:orindel_test_cli> ${SETUP_TESTS}/kits
          ${SETUP_TESTS}/inputs)

# A third round: inputs changed after their check, a double click read
# after the next page was drawn, a long data folder, the map choosers, the
# log tail's keys, the kit's tools read again, another window's build.
add_test(NAME setup_window_third_round
  COMMAND ${TALVO_DEBIAN_PYTHON} ${SETUP_TESTS}/window_third_round_test.py $<TARGET_FILE:orindel_test_cli>
          ${SETUP_TESTS}/kits ${SETUP_TESTS}/inputs)

# A ready data folder that another user made first: the window says why
# it is refused and offers nothing to do with it.
add_test(NAME setup_window_refusal
  COMMAND ${TALVO_DEBIAN_PYTHON} ${SETUP_TESTS}/window_refusal_test.py $<TARGET_FILE:orindel_test_cli> ${SETUP_TESTS}/kits)

# A ready data folder whose install record cannot be looked at: the window
# says the folder cannot be read, not that a game is to be installed.
add_test(NAME setup_window_unreadable
  COMMAND ${TALVO_DEBIAN_PYTHON} ${SETUP_TESTS}/window_unreadable_test.py $<TARGET_FILE:orindel_test_cli>
          ${SETUP_TESTS}/kits)

# The window ended while its chooser is open and its X server going away
# during the end, and ended while its machine check runs a probe that
# waits: a preloaded library holds the process after its exit handlers
# until the display is gone, or until the probe would have returned.
add_library(orindel_hold_exit MODULE ${SETUP_TESTS}/hold_exit.c)
add_test(NAME setup_window_exit
  COMMAND ${TALVO_DEBIAN_PYTHON} ${SETUP_TESTS}/window_exit_test.py $<TARGET_FILE:orindel_test_cli> ${SETUP_TESTS}/kits
          $<TARGET_FILE:orindel_hold_exit>)

# The window on Weston's headless compositor, no X server: it draws, ends
# by SIGTERM (also during a slow machine check) and when the compositor
# goes (saying so, status 1, as on X11); and its one line without a display
# it can use.
find_program(TALVO_WESTON weston REQUIRED)
add_test(NAME setup_window_wayland
  COMMAND bash ${SETUP_TESTS}/window_wayland_test.sh $<TARGET_FILE:orindel_test_cli> ${SETUP_TESTS}/kits)
set_tests_properties(setup_window_wayland PROPERTIES TIMEOUT 300)

# Waits for real work last as long as the test may (TALVO_TEST_TIMEOUT).
# Each runs a window, an X server, a window manager and the builds it
# starts: counted as two processors, so that a parallel run does not crowd
# them past the timing of a person's clicks.
foreach(t setup_app_test setup_app_window_test setup_window_user setup_window_hand setup_window_third_round)
  set_tests_properties(${t} PROPERTIES TIMEOUT 600 ENVIRONMENT TALVO_TEST_TIMEOUT=600 PROCESSORS 2)
endforeach()
# Another user's data folder (made by root), records that modes keep unread
# (root runs without the capabilities that pass over them), and a read-only
# data folder (a read-only mount for root, whom modes do not stop).
talvo_privileged(TESTS setup_cli_test setup_window_refusal setup_window_unreadable setup_window_hand
  setup_window_third_round)
