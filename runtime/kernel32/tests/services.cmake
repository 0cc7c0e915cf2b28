# Resources and version information, and the services guest w32svc, which
# calls kernel32, advapi32, version, shell32 and ole32. Included from
# runtime/kernel32/CMakeLists.txt.

find_program(TALVO_MINGW_WINDRES i686-w64-mingw32-windres REQUIRED)
talvo_mingw_dll(TALVO_WINPTHREAD_DLL libwinpthread-1)

# The resource fixture: every kind of resource the functions read, built by
# windres into a small executable (never run); the services guest has them
# built in too.
set(res_src ${CMAKE_CURRENT_SOURCE_DIR}/tests/resources)
set(res_out ${CMAKE_CURRENT_BINARY_DIR}/resfix)
file(MAKE_DIRECTORY ${res_out})
add_custom_command(OUTPUT ${res_out}/resfix.exe ${res_out}/resfix.res.o
  COMMAND ${TALVO_DEBIAN_PYTHON} ${res_src}/make_ico.py ${res_out}/resfix.ico
  COMMAND ${TALVO_MINGW_WINDRES} --include-dir ${res_out} ${res_src}/resfix.rc -O coff -o ${res_out}/resfix.res.o
  COMMAND ${TALVO_MINGW_GCC} -nostdlib -Wl,-e,_start -Wl,--image-base,0x10000000
          -o ${res_out}/resfix.exe ${res_src}/resfix.c ${res_out}/resfix.res.o
  DEPENDS ${res_src}/resfix.rc ${res_src}/resfix.c ${res_src}/make_ico.py
  WORKING_DIRECTORY ${res_out}
  COMMENT "windres: resfix.exe" VERBATIM)
add_custom_target(resfix_exe DEPENDS ${res_out}/resfix.exe)

# The executable's resources and version information, through the
# emulated-function rig, against the fixture and a real DLL of mingw-w64.
talvo_add_gtest(NAME runtime_resource_tests
  SOURCES tests/win32_resource_test.cpp
  LIBS talvo_runtime)
add_dependencies(runtime_resource_tests resfix_exe)
target_compile_definitions(runtime_resource_tests PRIVATE
  TALVO_RESFIX_EXE="${res_out}/resfix.exe"
  TALVO_WINPTHREAD_DLL="${TALVO_WINPTHREAD_DLL}"
  TALVO_RES_ORACLE="${res_src}/res_oracle.py")

# The services guest w32svc.exe (the fixture's resources built in; kernel32,
# advapi32, version, shell32, ole32 and the host component comhost.dll),
# lifted and run through the launcher; its output must equal the expected
# values, written from what the functions must do.
find_program(TALVO_MINGW_DLLTOOL i686-w64-mingw32-dlltool REQUIRED)
set(comhost_implib ${CMAKE_CURRENT_BINARY_DIR}/libcomhost.a)
add_custom_command(OUTPUT ${comhost_implib}
  COMMAND ${TALVO_MINGW_DLLTOOL} -k -d ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/comhost.def -l ${comhost_implib}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/comhost.def
  COMMENT "dlltool: libcomhost.a" VERBATIM)
talvo_add_guest(NAME w32svc LISTS
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/w32svc.c ${CMAKE_SOURCE_DIR}/tests/guests/lib/tg_mem.c
          ${res_out}/resfix.res.o
  CFLAGS -O2 -g -I${TALVO_GUEST_INCLUDE}
  LDFLAGS ${comhost_implib} -nostdlib -Wl,-e,_w32_start -Wl,--subsystem,console
          -lkernel32 -ladvapi32 -lversion -lshell32 -lole32 -lgcc
  DEPENDS ${comhost_implib} ${res_out}/resfix.res.o ${TALVO_W32_GUEST_H})
get_property(w32svc_exe GLOBAL PROPERTY TALVO_GUEST_w32svc)
get_property(w32svc_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_w32svc)
set(w32svc_manifest ${CMAKE_CURRENT_BINARY_DIR}/w32svc_empty.manifest)
if(NOT EXISTS ${w32svc_manifest})
  file(WRITE ${w32svc_manifest} "")
endif()
talvo_add_lifted(NAME w32svc_module EXE ${w32svc_exe} SYMBOLS ${w32svc_lists} MANIFEST ${w32svc_manifest}
  DEPENDS guest_w32svc)
get_filename_component(w32svc_dir ${w32svc_exe} DIRECTORY)
add_test(NAME RuntimeGuests.w32svc
  COMMAND bash ${TALVO_RUN_WIN32_GUEST}
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32svc_module> ${w32svc_exe}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/w32svc.txt
          --game ${w32svc_dir} --guest-dir "C:\\Games\\w32svc" --lib $<TARGET_FILE:runtime_com_counter>)
set_tests_properties(RuntimeGuests.w32svc PROPERTIES TIMEOUT 120)
