# Resources and version information, the registry file, special folders and
# host names, guest COM objects. Included from runtime/CMakeLists.txt.

find_program(TALVO_MINGW_WINDRES i686-w64-mingw32-windres REQUIRED)
talvo_mingw_dll(TALVO_WINPTHREAD_DLL libwinpthread-1)

# The resource fixture: every kind of resource the functions read, built by
# windres into a small executable (never run).
set(res_src ${CMAKE_CURRENT_SOURCE_DIR}/tests/resources)
set(res_out ${CMAKE_CURRENT_BINARY_DIR}/resfix)
file(MAKE_DIRECTORY ${res_out})
add_custom_command(OUTPUT ${res_out}/resfix.exe
  COMMAND ${TALVO_DEBIAN_PYTHON} ${res_src}/make_ico.py ${res_out}/resfix.ico
  COMMAND ${TALVO_MINGW_WINDRES} --include-dir ${res_out} ${res_src}/resfix.rc -O coff -o ${res_out}/resfix.res.o
  COMMAND ${TALVO_MINGW_GCC} -nostdlib -Wl,-e,_start -Wl,--image-base,0x10000000
          -o ${res_out}/resfix.exe ${res_src}/resfix.c ${res_out}/resfix.res.o
  DEPENDS ${res_src}/resfix.rc ${res_src}/resfix.c ${res_src}/make_ico.py
  WORKING_DIRECTORY ${res_out}
  COMMENT "windres: resfix.exe" VERBATIM)
add_custom_target(resfix_exe DEPENDS ${res_out}/resfix.exe)

talvo_add_gtest(NAME runtime_services_tests
  SOURCES
    tests/win32_resource_test.cpp
    tests/win32_registry_test.cpp
    tests/win32_com_test.cpp
    tests/win32_shell_test.cpp
  LIBS talvo_runtime)
add_dependencies(runtime_services_tests resfix_exe)
target_compile_definitions(runtime_services_tests PRIVATE
  TALVO_RESFIX_EXE="${res_out}/resfix.exe"
  TALVO_WINPTHREAD_DLL="${TALVO_WINPTHREAD_DLL}"
  TALVO_RES_ORACLE="${res_src}/res_oracle.py"
  TALVO_REG_ORACLE="${res_src}/registry_oracle.py")

if(TALVO_BENCH)
  # RegQueryValueExA and whole-file saves on a registry of 10,000 values.
  add_executable(runtime_registry_bench bench/registry_bench.cpp)
  target_link_libraries(runtime_registry_bench PRIVATE talvo_runtime benchmark::benchmark GTest::gtest)
endif()

# The layouts and numbers of those functions against mingw-w64's headers.
add_test(NAME RuntimeServices.LayoutsAndNumbersMatchTheWindowsHeaders
  COMMAND ${TALVO_MINGW_GCC} -fsyntax-only ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell_layouts.c)
