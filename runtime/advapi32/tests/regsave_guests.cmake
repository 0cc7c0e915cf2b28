# The registry guest regsave.exe, built with mingw-w64 against kernel32 and
# advapi32 with its DLL regsave_dll.dll (which sets a value at its
# DLL_PROCESS_DETACH), lifted together and run through the launcher by
# run_regsave.py. Included from runtime/advapi32/CMakeLists.txt.
set(regsave_manifest ${CMAKE_CURRENT_BINARY_DIR}/regsave_empty.manifest)
if(NOT EXISTS ${regsave_manifest})
  file(WRITE ${regsave_manifest} "")
endif()
talvo_add_guest(NAME regsave_dll DLL LISTS
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/regsave_dll.c
  CFLAGS -O2 -g
  LDFLAGS -nostdlib -Wl,-e,_DllMain@12 -Wl,--image-base,0x10000000 -lkernel32 -ladvapi32 -lgcc)
get_property(regsave_dll GLOBAL PROPERTY TALVO_GUEST_regsave_dll)
get_property(regsave_dll_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_regsave_dll)
talvo_add_guest(NAME regsave LISTS
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/regsave.c ${CMAKE_SOURCE_DIR}/tests/guests/lib/tg_mem.c
  CFLAGS -O2 -g -I${TALVO_GUEST_INCLUDE}
  LDFLAGS -nostdlib -Wl,-e,_w32_start -Wl,--subsystem,console ${regsave_dll} -lkernel32 -ladvapi32 -lgcc
  DEPENDS ${TALVO_W32_GUEST_H} ${regsave_dll})
add_dependencies(guest_regsave guest_regsave_dll)
get_property(regsave_exe GLOBAL PROPERTY TALVO_GUEST_regsave)
get_property(regsave_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_regsave)
talvo_add_lifted(NAME regsave_module EXE ${regsave_exe} SYMBOLS ${regsave_lists} MANIFEST ${regsave_manifest}
  MODULES "${regsave_dll}|${regsave_dll_lists}|${regsave_manifest}"
  DEPENDS guest_regsave guest_regsave_dll)
# lazy: runs of changes saved once, and every way the process ends saves;
# noaccess: unreadable buffers; limits: a stack limit, no threads, no
# descriptors; locked: another copy of the game holds the lock; gone: the
# registry file removed in the middle of a run.
foreach(what lazy noaccess limits locked gone)
  add_test(NAME RuntimeGuests.regsave_${what}
    COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_regsave.py
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:regsave_module> ${regsave_exe} ${what})
  set_tests_properties(RuntimeGuests.regsave_${what} PROPERTIES TIMEOUT 300)
  if(CMAKE_CROSSCOMPILING)
    set_tests_properties(RuntimeGuests.regsave_${what} PROPERTIES ENVIRONMENT TALVO_EMULATED=1)
  endif()
endforeach()
# Root runs the game of the thread limit as nobody.
talvo_privileged(TESTS RuntimeGuests.regsave_limits)
# readonly: the data folder's disk read-only for a while, in the middle of
# a run (a tmpfs of a mount namespace of the test's own).
add_test(NAME RuntimeGuests.regsave_readonly
  COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_regsave.py
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:regsave_module> ${regsave_exe} readonly)
set_tests_properties(RuntimeGuests.regsave_readonly PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
# full: the data folder's disk full from the start, full at the end (SIGTERM),
# and read-only, writable, read-only again (a small tmpfs of a mount
# namespace of its own, root's).
add_test(NAME RuntimeGuests.regsave_full
  COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_regsave.py
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:regsave_module> ${regsave_exe} full)
set_tests_properties(RuntimeGuests.regsave_full PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
# The data folder on an exFAT, FAT or ext2 image (tests/disks/on_disk.sh);
# nochmod on FAT, which cannot set a file's permissions; gone on FAT, whose
# renames over a file show it missing for a moment; ext2's file times have
# whole seconds.
foreach(case lazy_exfat lazy_fat nochmod_fat gone_fat lazy_ext2 gone_ext2)
  string(REGEX REPLACE "_[a-z0-9]+$" "" what ${case})
  string(REGEX REPLACE "^.*_" "" disk ${case})
  add_test(NAME RuntimeDisks.regsave_${case}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/disks/on_disk.sh ${disk}
            ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_regsave.py
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:regsave_module> ${regsave_exe} ${what})
  set_tests_properties(RuntimeDisks.regsave_${case} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
# unmounted: the data disk unmounted lazily in the middle of a run (root:
# umount -l of each disk; an ordinary account: fusermount -u -z of FAT, the
# FUSE disk it can mount). remount: so too, then another disk mounted in its
# place (refused), then the same disk again under another device number (its
# saves resume).
foreach(case unmounted_ext4 unmounted_exfat unmounted_fat remount_ext4 remount_fat)
  string(REGEX REPLACE "_[a-z0-9]+$" "" what ${case})
  string(REGEX REPLACE "^.*_" "" disk ${case})
  add_test(NAME RuntimeDisks.regsave_${case}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/disks/on_disk.sh ${disk}
            ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_regsave.py
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:regsave_module> ${regsave_exe} ${what})
  set_tests_properties(RuntimeDisks.regsave_${case} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
talvo_privileged(TESTS RuntimeGuests.regsave_readonly RuntimeGuests.regsave_full RuntimeDisks.regsave_nochmod_fat
                 RuntimeDisks.regsave_unmounted_ext4 RuntimeDisks.regsave_unmounted_exfat
                 RuntimeDisks.regsave_unmounted_fat
                 RuntimeDisks.regsave_remount_ext4 RuntimeDisks.regsave_remount_fat
                 RuntimeDisks.regsave_lazy_ext2 RuntimeDisks.regsave_gone_ext2)
# held: a save held in the middle of its write (a library preloaded into
# the launcher blocks the flush of its new file): the game's registry calls
# go on meanwhile. (Not under the arm64 emulator, whose own loader would
# take the library.)
if(NOT CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_library(regsave_gate_lib SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/regsave_gate_lib.c)
  target_compile_options(regsave_gate_lib PRIVATE -fno-sanitize=all)
  target_link_options(regsave_gate_lib PRIVATE -fno-sanitize=all)
  target_link_libraries(regsave_gate_lib PRIVATE ${CMAKE_DL_LIBS})
  add_test(NAME RuntimeGuests.regsave_held
    COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_regsave.py
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:regsave_module> ${regsave_exe} held)
  set_tests_properties(RuntimeGuests.regsave_held PROPERTIES TIMEOUT 300
    ENVIRONMENT REGSAVE_GATE_LIB=$<TARGET_FILE:regsave_gate_lib>)
endif()
