# The interactive test guest u32play (GDI status window, OpenGL play window,
# keys, mouse, fullscreen), built with mingw-w64, lifted and run through the
# launcher on an X server of its own; its screenshots are read with Pillow.
# Included from runtime/user32/CMakeLists.txt.

find_program(TALVO_XVFB Xvfb REQUIRED)
talvo_add_guest(NAME u32play LISTS
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/u32play.c ${CMAKE_SOURCE_DIR}/tests/guests/lib/tg_mem.c
  CFLAGS -O2 -g -I${TALVO_GUEST_INCLUDE}
  LDFLAGS -nostdlib -Wl,-e,_w32_start -Wl,--subsystem,console -lkernel32 -luser32 -lgdi32 -lopengl32 -lgcc
  DEPENDS ${TALVO_W32_GUEST_H})
get_property(u32play_exe GLOBAL PROPERTY TALVO_GUEST_u32play)
get_property(u32play_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_u32play)
talvo_add_lifted(NAME u32play_module EXE ${u32play_exe} SYMBOLS ${u32play_lists}
  LIBS talvo_runtime talvo_opengl DEPENDS guest_u32play)
add_test(NAME RuntimePresentGuest.ScreenshotsHoldTheLiftedGuestsFrames
  COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/u32play_test.py
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:u32play_module> ${u32play_exe} ${TALVO_LAVAPIPE_ICD})
set_tests_properties(RuntimePresentGuest.ScreenshotsHoldTheLiftedGuestsFrames PROPERTIES TIMEOUT 240)
# The same on Weston's headless compositor with no X server, its 640x480
# mode taken in exclusive full screen (which SDL scales there).
find_program(TALVO_WESTON weston REQUIRED)
add_test(NAME RuntimePresentGuest.ScreenshotsOnWaylandHoldTheFrames
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/weston.sh
          ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/u32play_test.py
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:u32play_module> ${u32play_exe} ${TALVO_LAVAPIPE_ICD} wayland)
set_tests_properties(RuntimePresentGuest.ScreenshotsOnWaylandHoldTheFrames PROPERTIES TIMEOUT 240)

# OpenGL windows larger than the largest render target keep drawing: the
# back buffer is cut to the device and the screen, once said on standard
# error, and the windows keep their sizes.
talvo_add_guest(NAME u32big LISTS
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/u32big.c ${CMAKE_SOURCE_DIR}/tests/guests/lib/tg_mem.c
  CFLAGS -O2 -g -I${TALVO_GUEST_INCLUDE}
  LDFLAGS -nostdlib -Wl,-e,_w32_start -Wl,--subsystem,console -lkernel32 -luser32 -lgdi32 -lopengl32 -lgcc
  DEPENDS ${TALVO_W32_GUEST_H})
get_property(u32big_exe GLOBAL PROPERTY TALVO_GUEST_u32big)
get_property(u32big_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_u32big)
talvo_add_lifted(NAME u32big_module EXE ${u32big_exe} SYMBOLS ${u32big_lists}
  LIBS talvo_runtime talvo_opengl DEPENDS guest_u32big)
add_test(NAME RuntimePresentGuest.WindowsLargerThanARenderTargetKeepDrawing
  COMMAND ${CMAKE_COMMAND} -E env VK_ICD_FILENAMES=${TALVO_LAVAPIPE_ICD}
          bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_u32_guest.sh plain
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:u32big_module> ${u32big_exe}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/u32big.txt "picture is cut")
set_tests_properties(RuntimePresentGuest.WindowsLargerThanARenderTargetKeepDrawing PROPERTIES TIMEOUT 180)

# The desktop's full screen (openbox's, asked with wmctrl) of u32play's play
# window: the frame fills the screen in proportion and a real click lands
# where it is seen (screen read back with Pillow); left again, unscaled.
find_program(TALVO_OPENBOX openbox REQUIRED)
find_program(TALVO_WMCTRL wmctrl REQUIRED)
find_program(TALVO_XDOTOOL xdotool REQUIRED)
find_program(TALVO_XWININFO xwininfo REQUIRED)
add_test(NAME RuntimePresentGuest.DesktopFullScreenClicksLandWhereSeen
  COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop_fullscreen_test.py
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:u32play_module> ${u32play_exe} ${TALVO_LAVAPIPE_ICD})
set_tests_properties(RuntimePresentGuest.DesktopFullScreenClicksLandWhereSeen PROPERTIES TIMEOUT 240)

# The desktop's mode after u32play switched it (exclusive full screen, 640x480)
# and ended by each end signal, ExitProcess, a crash report or a fatal error,
# and a mode the user chose meanwhile kept: on a Xephyr (whose RandR takes
# modes) nested in an Xvfb, and on an Xorg with the dummy video driver (an
# account Xorg will not start for skips it, saying why), read with xrandr.
find_program(TALVO_XEPHYR Xephyr REQUIRED)
find_program(TALVO_XORG Xorg REQUIRED)
find_program(TALVO_XRANDR xrandr REQUIRED)
foreach(server xephyr xorg)
  set(name RuntimePresentGuest.EveryEndGivesTheDesktopItsMode)
  if(server STREQUAL "xorg")
    set(name ${name}OnXorg)
  endif()
  add_test(NAME ${name}
    COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop_mode_test.py
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:u32play_module> ${u32play_exe} ${TALVO_LAVAPIPE_ICD} ${server})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
endforeach()
talvo_privileged(TESTS RuntimePresentGuest.EveryEndGivesTheDesktopItsModeOnXorg)

# u32play in its own mode on a desktop of two monitors (Xorg's dummy driver,
# two outputs side by side, primary on either side, openbox): it plays and
# ends as on one, leaving its mode each way, and every monitor keeps its mode
# and place (xrandr). An account Xorg will not start for skips it.
add_test(NAME RuntimePresentGuest.TwoMonitorsKeepTheirModesOnXorg
  COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/two_monitors_test.py
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:u32play_module> ${u32play_exe} ${TALVO_LAVAPIPE_ICD})
set_tests_properties(RuntimePresentGuest.TwoMonitorsKeepTheirModesOnXorg PROPERTIES TIMEOUT 420 SKIP_RETURN_CODE 77)
talvo_privileged(TESTS RuntimePresentGuest.TwoMonitorsKeepTheirModesOnXorg)

# Leaving u32play in its own mode (exclusive full screen, 640x480) and coming
# back, by alt+Tab to xlogo and by minimising it, under each window manager
# users have (xfwm4 takes its settings from a session bus of the test's own):
# one minimise per leaving, one restore per return, the desktop's mode while
# away and a click after the return landing where it is seen.
find_program(TALVO_XFWM4 xfwm4 REQUIRED)
find_program(TALVO_METACITY metacity REQUIRED)
find_program(TALVO_XLOGO xlogo REQUIRED)
find_program(TALVO_DBUS_DAEMON dbus-daemon REQUIRED)
foreach(wm openbox xfwm4 metacity)
  add_test(NAME RuntimePresentGuest.AltTabIsOneMinimiseUnder_${wm}
    COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/alt_tab_test.py
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:u32play_module> ${u32play_exe} ${TALVO_LAVAPIPE_ICD} ${wm})
  set_tests_properties(RuntimePresentGuest.AltTabIsOneMinimiseUnder_${wm} PROPERTIES TIMEOUT 240)
endforeach()

# u32play's X server (a Xephyr in an Xvfb) killed while the game's own mode
# is set, as it is being set, and while the runtime reads the desktop's mode
# on a connection of its own: the game ends as at a logoff, its play window
# told so, whichever connection finds the display gone first.
add_test(NAME RuntimePresentGuest.DisplayGoneEndsAsALogoff
  COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/display_gone_test.py
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:u32play_module> ${u32play_exe} ${TALVO_LAVAPIPE_ICD})
set_tests_properties(RuntimePresentGuest.DisplayGoneEndsAsALogoff PROPERTIES TIMEOUT 300)

# A real F (xdotool on the X server) held while u32play switches to its own
# mode and the focus goes to xlogo and back is one press, its repeats after
# the return WM_KEYDOWNs with the previous key state set; let go of while
# away and pressed again, it is a new press (Xephyr in an Xvfb, openbox).
add_test(NAME RuntimePresentGuest.HeldKeyIsOnePressAcrossAFocusChange
  COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/held_key_test.py
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:u32play_module> ${u32play_exe} ${TALVO_LAVAPIPE_ICD})
set_tests_properties(RuntimePresentGuest.HeldKeyIsOnePressAcrossAFocusChange PROPERTIES TIMEOUT 240)
