# A working kit for the sample program (k32app.exe with k32dll.dll): our
# own installer inputs made from the built program, their table of known
# inputs, the kit (install script, build script that really lifts and
# compiles, launcher) in the Resources folder beside a sample build of
# Orindel, and a test that installs, builds and plays it end to end.
set(sample ${CMAKE_CURRENT_BINARY_DIR}/sample)

# The kit's resources, made here: our own icon, and faces from Debian's font
# packages under the PostScript names the window asks for (make_faces.py).
find_program(TALVO_WOFF2_COMPRESS woff2_compress REQUIRED)
execute_process(COMMAND ${TALVO_DEBIAN_PYTHON} -c "import fontTools, PIL" RESULT_VARIABLE sample_python_modules)
if(NOT sample_python_modules EQUAL 0)
  message(FATAL_ERROR "the sample kit's resources need python3-fonttools and python3-pil")
endif()
set(sample_faces
  /usr/share/fonts/opentype/ebgaramond/EBGaramond12-Bold.otf Cinzel "Orindel Display"
  /usr/share/fonts/opentype/ebgaramond/EBGaramond12-Regular.otf CormorantGaramond-Medium "Orindel Serif"
  /usr/share/fonts/opentype/ebgaramond/EBGaramond12-Italic.otf CormorantGaramond-MediumItalic "Orindel Serif"
  /usr/share/fonts/opentype/inter/Inter-Regular.otf Inter-Regular "Orindel Sans"
  /usr/share/fonts/opentype/inter/Inter-Medium.otf Inter-Regular_Medium "Orindel Sans")
set(sample_face_files "")
set(sample_face_sources "")
foreach(i RANGE 0 12 3)
  list(GET sample_faces ${i} f)
  math(EXPR n "${i} + 1")
  list(GET sample_faces ${n} name)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "the sample kit's faces need ${f} (packages fonts-ebgaramond and fonts-inter)")
  endif()
  list(APPEND sample_face_sources ${f})
  list(APPEND sample_face_files ${sample}/resources/${name}.woff2)
endforeach()
add_custom_command(OUTPUT ${sample_face_files}
  COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/sample/make_faces.py ${TALVO_WOFF2_COMPRESS}
          ${sample}/resources ${sample_faces}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sample/make_faces.py ${sample_face_sources}
  COMMENT "sample kit faces" VERBATIM)
add_custom_command(OUTPUT ${sample}/resources/icon.png
  COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/sample/make_icon.py ${sample}/resources/icon.png
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sample/make_icon.py
  COMMENT "sample kit icon" VERBATIM)
add_custom_target(orindel_sample_resources ALL DEPENDS ${sample_face_files} ${sample}/resources/icon.png)

get_property(sample_exe GLOBAL PROPERTY TALVO_GUEST_k32app)
get_property(sample_exe_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_k32app)
get_property(sample_dll GLOBAL PROPERTY TALVO_GUEST_k32dll)
get_property(sample_dll_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_k32dll)
if(NOT (sample_exe AND sample_dll AND TARGET talvo_lift AND TARGET talvo_launch AND TARGET talvo_runtime))
  return()
endif()

set(sample_kit ${sample}/Resources/kit)
set(sample_inputs ${sample}/inputs)
set(sample_ambt "${sample_inputs}/Sample Amber Tide/Installer Tome.zpa")
set(sample_vspr "${sample_inputs}/Sample Veiled Spire/Installer Tome.zpa")
set(sample_patch ${sample_inputs}/K32Sample_Patch.zip)

add_custom_command(OUTPUT ${sample_ambt} ${sample_vspr} ${sample_patch}
  COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/sample/make_inputs.py ${sample_exe} ${sample_dll} ${sample_inputs}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sample/make_inputs.py ${sample_exe} ${sample_dll} guest_k32app guest_k32dll
  COMMENT "sample installer inputs" VERBATIM)

set(sample_table ${sample}/known_inputs_sample.cpp)
orindel_known_inputs(OUT ${sample_table} INPUTS
  "Talvo sample: k32app 1.0" "Installer Tome.zpa" ${sample_ambt}
  "Talvo sample: k32dll 1.0" "Installer Tome.zpa" ${sample_vspr}
  "Talvo sample: arguments patch" "-" ${sample_patch})
orindel_variant(NAME orindel_sample DIR sample TABLE ${sample_table})

# The kit: scripts from the source tree, the program's symbol lists, the
# tools it builds with, and its stamp.
set(kit_src ${CMAKE_CURRENT_SOURCE_DIR}/sample/kit)
file(GENERATE OUTPUT ${sample}/tools.env CONTENT
"TALVO_LIFT=$<TARGET_FILE:talvo_lift>
TALVO_LAUNCH=$<TARGET_FILE:talvo_launch>
TALVO_ROOT=${CMAKE_SOURCE_DIR}
TALVO_CXX=${CMAKE_CXX_COMPILER}
TALVO_CXXFLAGS='-std=c++20 -O2 -fPIC -fno-omit-frame-pointer -fasynchronous-unwind-tables'
TALVO_LIBS='$<TARGET_FILE:talvo_runtime>'
")
add_custom_command(OUTPUT ${sample_kit}/stamp.txt
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${sample_kit}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${kit_src} ${sample_kit}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${sample}/resources ${sample_kit}/resources
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${sample_exe_lists} ${sample_kit}/lists/k32app
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${sample_dll_lists} ${sample_kit}/lists/k32dll
  COMMAND ${CMAKE_COMMAND} -E touch ${sample_kit}/lists/none.manifest
  COMMAND ${CMAKE_COMMAND} -E copy ${sample}/tools.env ${sample_kit}/tools.env
  COMMAND ${CMAKE_COMMAND} -E echo_append "k32-sample-1" > ${sample_kit}/stamp.txt
  DEPENDS ${kit_src}/bin/orindel ${kit_src}/scripts/native_install.py ${kit_src}/scripts/build_module.sh
          ${sample}/tools.env guest_k32app guest_k32dll ${sample_exe_lists}/functions.tsv
          ${sample_face_files} ${sample}/resources/icon.png
  COMMENT "sample kit" VERBATIM)
add_custom_target(orindel_sample_kit ALL DEPENDS ${sample_kit}/stamp.txt)
add_dependencies(orindel_sample orindel_sample_kit talvo_lift talvo_launch talvo_runtime)

add_test(NAME setup_sample_end_to_end
  COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/sample/end_to_end_test.py
          $<TARGET_FILE:orindel_sample> ${sample_inputs} ${CMAKE_SOURCE_DIR}/tests/guests/expected/k32app.txt)

# Accidents around the sample's install and build: a power cut, a full disk
# (a tmpfs of the test's own: skipped unless root), the kit renamed.
add_test(NAME setup_sample_accidents
  COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/sample/accident_test.py
          $<TARGET_FILE:orindel_sample> ${sample_inputs})
set_tests_properties(setup_sample_accidents PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77)
talvo_privileged(TESTS setup_sample_accidents)

# The same, through the window: clicked on a private X server.
add_test(NAME setup_sample_window
  COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/sample/window_test.py
          $<TARGET_FILE:orindel_sample> ${sample_inputs} ${CMAKE_SOURCE_DIR}/tests/guests/expected/k32app.txt)

# The window's install ended by a lost display, each end signal and a
# close, with the process held after its exit handlers.
add_test(NAME setup_sample_window_end
  COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/sample/window_end_test.py
          $<TARGET_FILE:orindel_sample> ${sample_inputs} $<TARGET_FILE:orindel_hold_exit>)
set_tests_properties(setup_sample_window_end PROPERTIES TIMEOUT 900 PROCESSORS 2)

# As a user does it: the real machine check and the platform's chooser.
find_program(TALVO_ZENITY zenity REQUIRED)
add_test(NAME setup_sample_user
  COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/sample/user_test.py
          $<TARGET_FILE:orindel_sample> ${sample_inputs} ${CMAKE_SOURCE_DIR}/tests/guests/expected/k32app.txt)
# Two processors each, as the other window tests (setup/tests).
set_tests_properties(setup_sample_user PROPERTIES TIMEOUT 900 ENVIRONMENT TALVO_TEST_TIMEOUT=900 PROCESSORS 2)
set_tests_properties(setup_sample_window PROPERTIES TIMEOUT 900 ENVIRONMENT TALVO_TEST_TIMEOUT=900 PROCESSORS 2)

if(TALVO_BENCH)
  add_executable(setup_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/setup_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/known_inputs_game.cpp)
  target_link_libraries(setup_bench PRIVATE talvo_setup_engine benchmark::benchmark)
  target_compile_definitions(setup_bench PRIVATE ORINDEL_SAMPLE="$<TARGET_FILE:orindel_sample>"
    ORINDEL_SAMPLE_INPUTS="${sample_inputs}")
  add_dependencies(setup_bench orindel_sample)
endif()
