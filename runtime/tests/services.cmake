# Resources and version information, the registry file, special folders and
# host names, guest COM objects. Included from runtime/CMakeLists.txt.

find_program(TALVO_MINGW_WINDRES i686-w64-mingw32-windres REQUIRED)
talvo_mingw_dll(TALVO_WINPTHREAD_DLL libwinpthread-1)

# The resource fixture: every kind of resource the functions read, built by
# windres into a small executable (never run).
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

# A host COM component (comhost.dll) for the tests and the guest below.
add_library(runtime_com_counter SHARED tests/com_counter.cpp)
target_link_libraries(runtime_com_counter PRIVATE talvo_runtime)

talvo_add_gtest(NAME runtime_services_tests
  SOURCES
    tests/win32_resource_test.cpp
    tests/win32_registry_test.cpp
    tests/win32_com_test.cpp
    tests/win32_shell_test.cpp
  LIBS talvo_runtime runtime_com_counter)
# Linked for its registrations only.
target_link_options(runtime_services_tests PRIVATE -Wl,--no-as-needed)
add_dependencies(runtime_services_tests resfix_exe)
target_compile_definitions(runtime_services_tests PRIVATE
  TALVO_RESFIX_EXE="${res_out}/resfix.exe"
  TALVO_WINPTHREAD_DLL="${TALVO_WINPTHREAD_DLL}"
  TALVO_RES_ORACLE="${res_src}/res_oracle.py"
  TALVO_REG_ORACLE="${res_src}/registry_oracle.py")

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
  CFLAGS -O2 -g
  LDFLAGS ${comhost_implib} -nostdlib -Wl,-e,_w32_start -Wl,--subsystem,console
          -lkernel32 -ladvapi32 -lversion -lshell32 -lole32 -lgcc
  DEPENDS ${comhost_implib} ${res_out}/resfix.res.o ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/w32_guest.h)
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
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_win32_guest.sh
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:w32svc_module> ${w32svc_exe}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/w32svc.txt
          --game ${w32svc_dir} --guest-dir "C:\\Games\\w32svc" --lib $<TARGET_FILE:runtime_com_counter>)
set_tests_properties(RuntimeGuests.w32svc PROPERTIES TIMEOUT 120)

if(TALVO_BENCH)
  # RegQueryValueExA and whole-file saves on a registry of 10,000 values.
  add_executable(runtime_registry_bench bench/registry_bench.cpp)
  target_link_libraries(runtime_registry_bench PRIVATE talvo_runtime benchmark::benchmark GTest::gtest)
endif()

# The layouts and numbers of those functions against mingw-w64's headers.
add_test(NAME RuntimeServices.LayoutsAndNumbersMatchTheWindowsHeaders
  COMMAND ${TALVO_MINGW_GCC} -fsyntax-only ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell_layouts.c)
