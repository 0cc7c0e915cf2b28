# Faults, crash and hang reports, lazily filled regions and stall reports.
# Included from runtime/core/CMakeLists.txt.

talvo_add_gtest(NAME runtime_lazy_stall_tests LABEL pages16k
  SOURCES tests/lazy_mem_test.cpp tests/stall_test.cpp
  LIBS talvo_runtime)

# The delivery road with a stand-in for the guest's exception handlers: the
# test's own hle::RaiseAccessViolation, exported so that it takes the place
# of the runtime's.
talvo_add_gtest(NAME runtime_fault_rethrow_tests LABEL pages16k
  SOURCES tests/fault_rethrow_test.cpp
  LIBS talvo_runtime)
target_link_options(runtime_fault_rethrow_tests PRIVATE
  -Wl,--export-dynamic-symbol=_ZN5talvo3hle20RaiseAccessViolationERNS_3CtxEbj)

# The guest rt3_faults.exe (kernel32 and the test DLL rt3frame.dll, whose
# handlers live in the library rt3_frame_handlers), lifted and run through
# the launcher, one scenario per process.
find_program(RT3_DLLTOOL i686-w64-mingw32-dlltool REQUIRED)
find_program(RT3_NM i686-w64-mingw32-nm REQUIRED)
set(rt3_tg ${CMAKE_SOURCE_DIR}/tests/guests)
set(rt3_src ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests)
set(rt3_implib ${CMAKE_CURRENT_BINARY_DIR}/librt3frame.a)
add_custom_command(OUTPUT ${rt3_implib}
  COMMAND ${RT3_DLLTOOL} -d ${rt3_src}/rt3frame.def -D rt3frame.dll -l ${rt3_implib}
  DEPENDS ${rt3_src}/rt3frame.def
  COMMENT "dlltool: librt3frame.a" VERBATIM)
talvo_add_guest(NAME rt3_faults LISTS
  SOURCES ${rt3_src}/rt3_faults.c ${rt3_tg}/lib/tg_rt.c ${rt3_tg}/lib/tg_mem.c
  CFLAGS -O2 -g -I${rt3_tg}/include
  LDFLAGS ${rt3_implib} -nostdlib -Wl,-e,_tg_start -Wl,--subsystem,console -lkernel32 -lgcc
  DEPENDS ${rt3_implib} ${rt3_tg}/include/tg.h)
get_property(rt3_exe GLOBAL PROPERTY TALVO_GUEST_rt3_faults)
get_property(rt3_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_rt3_faults)
set(rt3_manifest ${CMAKE_CURRENT_BINARY_DIR}/rt3_empty.manifest)
if(NOT EXISTS ${rt3_manifest})
  file(WRITE ${rt3_manifest} "")
endif()
talvo_add_lifted(NAME rt3_faults_module EXE ${rt3_exe} SYMBOLS ${rt3_lists} MANIFEST ${rt3_manifest}
  DEPENDS guest_rt3_faults)

add_library(rt3_frame_handlers SHARED tests/rt3_frame_handlers.cpp)
target_link_libraries(rt3_frame_handlers PRIVATE talvo_runtime)

# Preloaded into the launcher: a hang report's open waits as on a frozen disk.
add_library(rt3_block_report MODULE tests/block_report.c)
target_link_libraries(rt3_block_report PRIVATE ${CMAKE_DL_LIBS})

talvo_add_gtest(NAME runtime_fault_guest_tests LABEL pages16k
  SOURCES tests/fault_guest_test.cpp
  LIBS talvo_runtime)
add_dependencies(runtime_fault_guest_tests talvo_launch rt3_frame_handlers rt3_faults_module_build rt3_block_report)
target_compile_definitions(runtime_fault_guest_tests PRIVATE
  "RT3_LAUNCHER=\"${TALVO_LAUNCH_RUN}\""
  "RT3_HANDLERS=\"$<TARGET_FILE:rt3_frame_handlers>\""
  "RT3_BLOCK_REPORT=\"$<TARGET_FILE:rt3_block_report>\""
  "RT3_MODULE=\"${CMAKE_CURRENT_BINARY_DIR}/rt3_faults_module_lifted/librt3_faults_module.so\""
  "RT3_EXE=\"${rt3_exe}\""
  "RT3_NM=\"${RT3_NM}\"")
