# The kernel-object test guests (files and folders, share modes and file
# error codes, completion ports, events, mutexes, waits and mappings, and the
# calls Windows refuses: memory, text conversion, objects), built with
# mingw-w64 against kernel32
# only, lifted and run through the launcher from a read-only game folder.
# Their expected output is written from what the functions must do.
# Included from runtime/kernel32/CMakeLists.txt.

set(w32_tg ${CMAKE_SOURCE_DIR}/tests/guests)
set(w32_manifest ${CMAKE_CURRENT_BINARY_DIR}/w32_empty.manifest)
if(NOT EXISTS ${w32_manifest})
  file(WRITE ${w32_manifest} "")
endif()
foreach(g w32files w32iocp w32keep w32sync w32refuse)
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/${g}.c)
  talvo_add_guest(NAME ${g} LISTS
    SOURCES ${src} ${w32_tg}/lib/tg_mem.c
    CFLAGS -O2 -g -I${TALVO_GUEST_INCLUDE}
    LDFLAGS -nostdlib -Wl,-e,_w32_start -Wl,--subsystem,console -lkernel32 -lgcc
    DEPENDS ${TALVO_W32_GUEST_H})
  get_property(exe GLOBAL PROPERTY TALVO_GUEST_${g})
  get_property(lists GLOBAL PROPERTY TALVO_GUEST_LISTS_${g})
  talvo_add_lifted(NAME ${g}_module EXE ${exe} SYMBOLS ${lists} MANIFEST ${w32_manifest} DEPENDS guest_${g})
  add_test(NAME RuntimeGuests.${g}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_w32_guest.sh
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:${g}_module> ${exe}
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/${g}.txt)
  set_tests_properties(RuntimeGuests.${g} PROPERTIES TIMEOUT 120)
endforeach()

# A guest NAME.exe of one source beside w32_guest.h, and its lifted module
# NAME_module; further arguments are import libraries.
function(w32_single_guest name)
  talvo_add_guest(NAME ${name} LISTS
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/${name}.c ${w32_tg}/lib/tg_mem.c
    CFLAGS -O2 -g -I${TALVO_GUEST_INCLUDE}
    LDFLAGS -nostdlib -Wl,-e,_w32_start -Wl,--subsystem,console -lkernel32 ${ARGN} -lgcc
    DEPENDS ${TALVO_W32_GUEST_H})
  get_property(exe GLOBAL PROPERTY TALVO_GUEST_${name})
  get_property(lists GLOBAL PROPERTY TALVO_GUEST_LISTS_${name})
  talvo_add_lifted(NAME ${name}_module EXE ${exe} SYMBOLS ${lists} MANIFEST ${w32_manifest}
    DEPENDS guest_${name})
  set(${name}_exe ${exe} PARENT_SCOPE)
endfunction()

# ReadFile and WriteFile with buffers that run into memory never committed:
# refused before a byte moves, on every host page size (also run with the
# target's 16 KiB page rules, label pages16k).
w32_single_guest(w32buffers)
add_test(NAME RuntimeGuests.w32buffers
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_w32_guest.sh
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32buffers_module> ${w32buffers_exe}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/w32buffers.txt)
set_tests_properties(RuntimeGuests.w32buffers PROPERTIES TIMEOUT 120 LABELS pages16k)

# Two copies of one game on one data folder: the names of named objects
# seen by the other copy, and registry saves of both copies kept.
w32_single_guest(twocopies -ladvapi32)
foreach(what names registry)
  add_test(NAME RuntimeGuests.twocopies_${what}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_twocopies.sh
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:twocopies_module> ${twocopies_exe} ${what})
  set_tests_properties(RuntimeGuests.twocopies_${what} PROPERTIES TIMEOUT 300)
endforeach()
# The registry's case with the data folder on an exFAT or ext2 image (the
# names' case takes minutes through FUSE: its thousands of lock files). Not
# on FAT: fusefat, the only FAT driver here, breaks a folder two processes
# use at once (while one makes files in it, a file there another reads may
# read as zeros, then as the folder's entries: one cluster given twice),
# which no program survives. exFAT is the same kind of disk to the
# runtime (no permissions, no lasting inode numbers).
foreach(disk exfat ext2)
  add_test(NAME RuntimeDisks.twocopies_registry_${disk}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/disks/on_disk.sh ${disk}
            bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_twocopies.sh
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:twocopies_module> ${twocopies_exe} registry)
  set_tests_properties(RuntimeDisks.twocopies_registry_${disk} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
# ext2: loop-mounted for root, through fuse2fs for an ordinary account.
talvo_privileged(TESTS RuntimeDisks.twocopies_registry_ext2)

# Standard output and error on pipes whose reader has closed them.
w32_single_guest(w32pipe)
add_test(NAME RuntimeGuests.ClosedOutputPipe
  COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/closed_pipe_test.py
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32pipe_module> ${w32pipe_exe})
set_tests_properties(RuntimeGuests.ClosedOutputPipe PROPERTIES TIMEOUT 120)

# Game files of the install tree as the game changes them: handles and views
# of one file while it gets its copy in the data folder, a mapped file cut,
# and copies cut short by the end of the process.
w32_single_guest(w32overlay)
add_test(NAME RuntimeGuests.w32overlay
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_w32_guest.sh
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32overlay_module> ${w32overlay_exe}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/w32overlay.txt)
set_tests_properties(RuntimeGuests.w32overlay PROPERTIES TIMEOUT 120)
foreach(what killed live full)
  add_test(NAME RuntimeGuests.cutcopy_${what}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_cutcopy.sh
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32overlay_module> ${w32overlay_exe} ${what})
  set_tests_properties(RuntimeGuests.cutcopy_${what} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
# Not root: a file size limit stands in for the full disk.
talvo_privileged(TESTS RuntimeGuests.cutcopy_full)
# A copy onto a second disk, made beside its file there, killed mid-way.
add_test(NAME RuntimeDisks.cutcopy_killed_second
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/disks/on_disk.sh second
          bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_cutcopy.sh
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32overlay_module> ${w32overlay_exe} killed)
set_tests_properties(RuntimeDisks.cutcopy_killed_second PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)

# The game's files with its data folder on the disks people keep games on:
# an exFAT or FAT image (through FUSE), and a second disk under the data
# folder (C:\saves and the copies of installed files on a tmpfs, the game
# folder too). w32disks moves and copies files between C:\ and C:\saves.
# fusefat itself damages files (it ignores O_TRUNC, writes a byte early
# after a seek, and cannot grow a file by truncating it), so FAT runs the
# guests whose files it keeps whole. w32quick makes changes one right after
# another in one folder, each looked at at once: on an ext2 image, whose file
# times have whole seconds, the folder's time stays the same across them.
set(w32_disk_guests_exfat w32overlay w32files w32disks w32quick)
set(w32_disk_guests_second w32overlay w32files w32disks)
set(w32_disk_guests_fat w32disks)
set(w32_disk_guests_ext2 w32quick)
get_property(w32files_exe GLOBAL PROPERTY TALVO_GUEST_w32files)
foreach(g w32disks w32quick)
  w32_single_guest(${g})
  add_test(NAME RuntimeGuests.${g}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_w32_guest.sh
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:${g}_module> ${${g}_exe}
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/${g}.txt)
  set_tests_properties(RuntimeGuests.${g} PROPERTIES TIMEOUT 120)
endforeach()
# Two copies of the game racing to copy files into the same names, each
# failing if the file exists: on ext4 (links) and exFAT (no links).
add_test(NAME RuntimeGuests.copyrace
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_copyrace.sh
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32disks_module> ${w32disks_exe})
set_tests_properties(RuntimeGuests.copyrace PROPERTIES TIMEOUT 180)
add_test(NAME RuntimeDisks.copyrace_exfat
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/disks/on_disk.sh exfat
          bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_copyrace.sh
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32disks_module> ${w32disks_exe})
set_tests_properties(RuntimeDisks.copyrace_exfat PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
foreach(disk exfat fat second ext2)
  foreach(g ${w32_disk_guests_${disk}})
    add_test(NAME RuntimeDisks.${g}_${disk}
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/disks/on_disk.sh ${disk}
              bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_w32_guest.sh
              ${TALVO_LAUNCH_RUN} $<TARGET_FILE:${g}_module> ${${g}_exe}
              ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/${g}.txt)
    set_tests_properties(RuntimeDisks.${g}_${disk} PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
  endforeach()
endforeach()
talvo_privileged(TESTS RuntimeDisks.w32disks_exfat RuntimeDisks.w32disks_second RuntimeDisks.copyrace_exfat
  RuntimeDisks.w32quick_exfat RuntimeDisks.w32quick_ext2)


# Names beyond ASCII and in another case, on the build's own disk and on
# exFAT, FAT and ext2 images: the host holds UTF-8 in composed form, the game
# lists code page 1252 and the install tree keeps its spelling.
w32_single_guest(w32names)
foreach(disk here exfat fat ext2)
  add_test(NAME RuntimeGuests.names_${disk}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_names.sh
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32names_module> ${w32names_exe}
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/w32names.txt ${disk})
  set_tests_properties(RuntimeGuests.names_${disk} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()

# Installed game files deleted, moved and renamed, changed first or not,
# installed folders moved and renamed to another case, and an installed
# folder removed: gone from their old names, in this run
# and the next, on the build's own disk, an exFAT image, an ext2 image (file
# times of whole seconds) and a second disk (not FAT: fusefat refuses a
# write that appends to a file, EPERM).
w32_single_guest(w32gone)
set(w32gone_run bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_gone.sh
    ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32gone_module> ${w32gone_exe}
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/w32gone.txt ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/w32gone_again.txt)
add_test(NAME RuntimeGuests.w32gone COMMAND ${w32gone_run})
set_tests_properties(RuntimeGuests.w32gone PROPERTIES TIMEOUT 120)
foreach(disk exfat second ext2)
  add_test(NAME RuntimeDisks.w32gone_${disk}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/disks/on_disk.sh ${disk} ${w32gone_run})
  set_tests_properties(RuntimeDisks.w32gone_${disk} PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
endforeach()
talvo_privileged(TESTS RuntimeDisks.w32gone_exfat RuntimeDisks.w32gone_second RuntimeDisks.w32gone_ext2)

# Links in the data folder into folders another user can change: the
# registry file refused at start, a game file's write answered 5.
foreach(which own others)
  add_test(NAME RuntimeGuests.links_${which}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_links.sh ${which}
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32names_module> ${w32names_exe})
  set_tests_properties(RuntimeGuests.links_${which} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endforeach()
talvo_privileged(TESTS RuntimeGuests.links_own RuntimeGuests.links_others RuntimeGuests.names_exfat RuntimeGuests.names_fat
  RuntimeGuests.names_ext2)

# Files, mappings and threads of these guests on 16 KiB host pages too.
talvo_pages16k(TESTS RuntimeGuests.w32files RuntimeGuests.w32iocp RuntimeGuests.w32keep RuntimeGuests.w32sync
  RuntimeGuests.w32refuse RuntimeGuests.twocopies_names RuntimeGuests.twocopies_registry RuntimeGuests.w32overlay
  RuntimeGuests.cutcopy_killed RuntimeGuests.cutcopy_live RuntimeGuests.cutcopy_full RuntimeGuests.w32disks
  RuntimeGuests.copyrace RuntimeGuests.names_here)
