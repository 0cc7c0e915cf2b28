# The structured-exception test guest seh_guest.exe (registration records
# in assembly, as MSVC-compiled code builds them) and its DLL sehdll.dll,
# loaded with LoadLibraryA; lifted and run through the launcher, its output
# must equal the expected values. Included from runtime/core/CMakeLists.txt.

set(seh_src ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests)
set(seh_tg ${CMAKE_SOURCE_DIR}/tests/guests)
talvo_add_guest(NAME sehdll DLL LISTS
  SOURCES ${seh_src}/sehdll.c
  CFLAGS -O2 -g -I${TALVO_GUEST_INCLUDE}
  LDFLAGS -nostdlib -Wl,-e,_DllMain@12 -lkernel32 -lgcc)
# The manifest NAME.manifest of a guest linked with seh_frames.S (target
# NAME_manifest): the catching handler's jump into the record's owner is a
# resume site.
function(seh_resume_manifest name)
  get_property(lists GLOBAL PROPERTY TALVO_GUEST_LISTS_${name})
  set(manifest ${CMAKE_CURRENT_BINARY_DIR}/${name}.manifest)
  add_custom_command(OUTPUT ${manifest}
    COMMAND ${TALVO_DEBIAN_PYTHON} ${seh_tg}/make_manifest.py ${lists}/functions.tsv ${manifest}
            resume:_seh_resume_jump
    DEPENDS guest_${name} ${lists}/functions.tsv ${seh_tg}/make_manifest.py VERBATIM)
  add_custom_target(${name}_manifest DEPENDS ${manifest})
endfunction()
# The executable guest <name>.exe with the records of seh_frames.S, and its
# manifest.
function(seh_frames_guest name)
  talvo_add_guest(NAME ${name} LISTS
    SOURCES ${seh_src}/${name}.c ${seh_src}/seh_frames.S ${seh_tg}/lib/tg_mem.c
    CFLAGS -O2 -g -I${TALVO_GUEST_INCLUDE}
    LDFLAGS -nostdlib -Wl,-e,_w32_start -Wl,--subsystem,console -lkernel32 -lgcc
    DEPENDS ${TALVO_W32_GUEST_H})
  seh_resume_manifest(${name})
endfunction()

seh_frames_guest(seh_guest)
get_property(seh_exe GLOBAL PROPERTY TALVO_GUEST_seh_guest)
get_property(seh_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_seh_guest)
get_property(sehdll_file GLOBAL PROPERTY TALVO_GUEST_sehdll)
get_property(sehdll_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_sehdll)
set(seh_manifest ${CMAKE_CURRENT_BINARY_DIR}/seh_guest.manifest)
set(sehdll_manifest ${CMAKE_CURRENT_BINARY_DIR}/sehdll_empty.manifest)
if(NOT EXISTS ${sehdll_manifest})
  file(WRITE ${sehdll_manifest} "")
endif()
talvo_add_lifted(NAME seh_guest_module EXE ${seh_exe} SYMBOLS ${seh_lists} MANIFEST ${seh_manifest}
  MODULES "${sehdll_file}|${sehdll_lists}|${sehdll_manifest}"
  DEPENDS guest_seh_guest guest_sehdll seh_guest_manifest ${seh_manifest})
get_filename_component(seh_dir ${seh_exe} DIRECTORY)
add_test(NAME RuntimeSeh.GuestHandlersCatchFaultsAndUnwind
  COMMAND bash ${TALVO_RUN_WIN32_GUEST}
          $<TARGET_FILE:talvo_launch> $<TARGET_FILE:seh_guest_module> ${seh_exe}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/seh_guest.txt --game ${seh_dir} --dll sehdll.dll)
set_tests_properties(RuntimeSeh.GuestHandlersCatchFaultsAndUnwind PROPERTIES TIMEOUT 60)
talvo_pages16k(TESTS RuntimeSeh.GuestHandlersCatchFaultsAndUnwind)

# seh_exit.exe: a worker's handler ends its thread or the process, or
# unwinds to its __except block, after a fault deep in calls; one process a
# case, run through the launcher.
seh_frames_guest(seh_exit)
get_property(seh_exit_exe GLOBAL PROPERTY TALVO_GUEST_seh_exit)
get_property(seh_exit_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_seh_exit)
set(seh_exit_manifest ${CMAKE_CURRENT_BINARY_DIR}/seh_exit.manifest)
talvo_add_lifted(NAME seh_exit_module EXE ${seh_exit_exe} SYMBOLS ${seh_exit_lists} MANIFEST ${seh_exit_manifest}
  DEPENDS guest_seh_exit seh_exit_manifest ${seh_exit_manifest})
talvo_add_gtest(NAME runtime_seh_exit_tests LABEL pages16k
  SOURCES tests/seh_exit_test.cpp)
add_dependencies(runtime_seh_exit_tests talvo_launch seh_exit_module_build)
target_compile_definitions(runtime_seh_exit_tests PRIVATE
  "SEH_EXIT_LAUNCHER=\"${TALVO_LAUNCH_RUN}\""
  "SEH_EXIT_MODULE=\"$<TARGET_FILE:seh_exit_module>\""
  "SEH_EXIT_EXE=\"${seh_exit_exe}\"")
