# The end of a process: procend.exe with its DLLs pe_a.dll and pe_b.dll
# (imported) and pe_c.dll (loaded with LoadLibraryA), one source built three
# times at bases of their own; lifted and run through the launcher, one
# process per way the process ends. Included from
# runtime/kernel32/CMakeLists.txt after w32_guests.cmake.

set(pe_src ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests)
set(pe_modules "")
set(pe_dll_deps "")
foreach(id_base a:10000000 b:10100000 c:10200000)
  string(REPLACE ":" ";" parts ${id_base})
  list(GET parts 0 id)
  list(GET parts 1 base)
  talvo_add_guest(NAME pe_${id} DLL LISTS
    SOURCES ${pe_src}/procend_dll.c
    CFLAGS -O2 -g -fno-tree-loop-distribute-patterns -DPE_ID=${id}
    LDFLAGS -nostdlib -Wl,-e,_DllMain@12 -Wl,--image-base,0x${base} -lkernel32 -lgcc)
  get_property(dll GLOBAL PROPERTY TALVO_GUEST_pe_${id})
  get_property(lists GLOBAL PROPERTY TALVO_GUEST_LISTS_pe_${id})
  list(APPEND pe_modules "${dll}|${lists}|${w32_manifest}")
  list(APPEND pe_dll_deps guest_pe_${id})
  set(pe_${id}_dll ${dll})
endforeach()
talvo_add_guest(NAME procend LISTS
  SOURCES ${pe_src}/procend.c ${w32_tg}/lib/tg_mem.c
  CFLAGS -O2 -g -I${TALVO_GUEST_INCLUDE}
  LDFLAGS -nostdlib -Wl,-e,_pe_start -Wl,--subsystem,console ${pe_a_dll} ${pe_b_dll} -lkernel32 -lgcc
  DEPENDS ${TALVO_W32_GUEST_H} ${pe_a_dll} ${pe_b_dll})
add_dependencies(guest_procend guest_pe_a guest_pe_b)
get_property(procend_exe GLOBAL PROPERTY TALVO_GUEST_procend)
get_property(procend_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_procend)
talvo_add_lifted(NAME procend_module EXE ${procend_exe} SYMBOLS ${procend_lists} MANIFEST ${w32_manifest}
  MODULES ${pe_modules}
  DEPENDS guest_procend ${pe_dll_deps})
get_filename_component(procend_dir ${procend_exe} DIRECTORY)
talvo_add_gtest(NAME runtime_process_end_tests LABEL pages16k TIMEOUT 60
  SOURCES tests/process_end_test.cpp)
add_dependencies(runtime_process_end_tests talvo_launch procend_module_build)
target_compile_definitions(runtime_process_end_tests PRIVATE
  "PROCEND_LAUNCHER=\"${TALVO_LAUNCH_RUN}\""
  "PROCEND_MODULE=\"$<TARGET_FILE:procend_module>\""
  "PROCEND_EXE=\"${procend_exe}\""
  "PROCEND_GAME=\"${procend_dir}\"")
