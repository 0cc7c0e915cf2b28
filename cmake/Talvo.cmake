# Shared build helpers.

# talvo_export_declared(target): the shared library exports only what its
# headers declare with its export macro (TALVO_IMAGE_API, TALVO_X87_API,
# TALVO_RUNTIME_API, TALVO_HLSL_API, TALVO_GFX_API, TALVO_GL_API); the rest
# stays inside it. CTest checks the dynamic symbol tables (ExportedSymbols.*).
function(talvo_export_declared target)
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # Static libraries linked in (SoftFloat, glslang, SPIRV-Cross) stay inside too.
  if(NOT APPLE)
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  endif()
endfunction()

# talvo_check_exports(target EXPORTED name... HIDDEN name...)
# CTest ExportedSymbols.<target>: the library exports each EXPORTED name and
# keeps each HIDDEN one inside (names as nm -C prints them).
function(talvo_check_exports target)
  cmake_parse_arguments(E "" "" "EXPORTED;HIDDEN" ${ARGN})
  if(NOT CMAKE_NM)
    message(FATAL_ERROR "nm is required for the exported-symbol checks")
  endif()
  set(args "")
  foreach(n ${E_EXPORTED})
    list(APPEND args "+${n}")
  endforeach()
  foreach(n ${E_HIDDEN})
    list(APPEND args "-${n}")
  endforeach()
  add_test(NAME ExportedSymbols.${target}
    COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/check_exports.sh ${CMAKE_NM} $<TARGET_FILE:${target}> ${args})
endfunction()

# talvo_add_gtest(NAME name SOURCES ... [LIBS ...] [ENV ...] [LABEL label] [OPTIMIZED])
# One GoogleTest binary whose cases CTest sees one by one, each with the
# LABEL given (talvo_privileged's CASES replace a case's labels).
# The test code itself (sources under a tests/ folder) is compiled without
# optimization: optimizing test bodies that run once was most of a test
# build's compile time. What is under test keeps the build's optimization.
# OPTIMIZED, or TALVO_GTEST_OPTIMIZED set in the calling folder, keeps it for
# the test code too: for tests of inline code in headers (the lifted code's
# helpers, the x87 unit's) whose optimized form is what they check.
function(talvo_add_gtest)
  cmake_parse_arguments(T "OPTIMIZED" "NAME;TIMEOUT;LABEL" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(NOT T_OPTIMIZED AND NOT TALVO_GTEST_OPTIMIZED)
    foreach(s ${T_SOURCES})
      get_filename_component(abs ${s} ABSOLUTE)
      if(abs MATCHES "/tests/")
        set_property(SOURCE ${abs} APPEND PROPERTY COMPILE_OPTIONS -O0)
      endif()
    endforeach()
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(T_ENV)
    # Run the binary through "cmake -E env" so every VAR=value is set, for the
    # discovery run and for each test alike.
    set_target_properties(${T_NAME} PROPERTIES
      CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${T_ENV};${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
  set(properties "")
  if(T_TIMEOUT)
    list(APPEND properties TIMEOUT ${T_TIMEOUT})
  endif()
  if(T_LABEL)
    list(APPEND properties LABELS ${T_LABEL})
  endif()
  if(properties)
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  else()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# talvo_pages16k(TESTS name...)
# Tests of what the target's 16 KiB host pages change (memory, files and
# mappings, threads, exceptions, the sample game): labelled pages16k, which
# the test command's step "16 KiB pages" runs once more under the library
# that gives the build's programs those pages' rules (tests/pages16k).
# GoogleTest binaries take the label with talvo_add_gtest(... LABEL pages16k).
function(talvo_pages16k)
  cmake_parse_arguments(P "" "" "TESTS" ${ARGN})
  set_property(TEST ${P_TESTS} APPEND PROPERTY LABELS pages16k)
endfunction()

# talvo_scratch_home(): called once, after every folder was added. Every test
# of every folder, those gtest_discover_tests finds at build time included,
# runs with HOME, the XDG base folders and so the data folders of the runtime
# and of Orindel under <build>/test-home, never under the user's home: CTest
# reads a scratch_home script, which sets them in its own environment, before
# the tests of each folder, so a test cannot forget them. Tests that set
# their own in ENVIRONMENT keep their values. The script of each folder also
# adds the check of what its tests see, TestsRunUnderAScratchHome:<folder>,
# so a run of ctest inside any folder checks it there (the test command runs
# some folders alone and requires that check in each).
function(talvo_scratch_home)
  set(home ${CMAKE_BINARY_DIR}/test-home)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${dir})
    if(folder STREQUAL "")
      set(folder ".")
    endif()
    string(MAKE_C_IDENTIFIER "${folder}" id)
    set(script ${CMAKE_BINARY_DIR}/scratch_home/${id}.cmake)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/scratch_home.cmake.in ${script} @ONLY)
    get_property(includes DIRECTORY ${dir} PROPERTY TEST_INCLUDE_FILES)
    set_property(DIRECTORY ${dir} PROPERTY TEST_INCLUDE_FILES ${script} ${includes})
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
  endwhile()
  # The scratch home whatever the runner's HOME, XDG folders and
  # ORINDEL_DATA say.
  add_test(NAME ScratchHomeHoldsWhateverTheRunnerSets
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tests/scratch_home_test.sh ${CMAKE_BINARY_DIR}/scratch_home)
  # The test command's look at the real home afterwards (scripts/test.sh).
  add_test(NAME HomeCheckNamesWhatTheTestsLeft
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tests/home_check_test.sh ${CMAKE_SOURCE_DIR}/scripts/home_check.sh)
  # The test command itself on a fresh account, and its dependency step
  # without root.
  add_test(NAME TestCommandNamesTheStepThatStopsIt
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tests/test_command_test.sh ${CMAKE_SOURCE_DIR})
  # The compile of the product for macOS on arm64 (scripts/macos_compile.sh),
  # with Zig's macOS headers, which exist on the build machine only.
  if(NOT APPLE AND NOT CMAKE_CROSSCOMPILING)
    add_test(NAME MacosCompileNamesEachFileThatFails
      COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tests/macos_compile_test.sh ${CMAKE_SOURCE_DIR})
  endif()
  add_test(NAME InstallDepsSaysWhatToRunAsRoot
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tests/install_deps_test.sh ${CMAKE_SOURCE_DIR})
endfunction()

# talvo_privileged([TESTS name...] [CASES Suite.Case...])
# Tests that take another path when not run as root (files of another user,
# a mount, a limit root is not bound by, a file root may read whatever its
# mode): labelled "privileged", which PrivilegedTestsPassOrSkipForAnOrdinaryUser
# reads to run each of them once more as an ordinary user. TESTS are tests
# added in the calling folder; CASES are GoogleTest cases that CTest finds at
# build time (talvo_add_gtest in the calling folder, before this call).
function(talvo_privileged)
  cmake_parse_arguments(P "" "" "TESTS;CASES" ${ARGN})
  if(P_TESTS)
    set_property(TEST ${P_TESTS} APPEND PROPERTY LABELS privileged)
  endif()
  if(P_CASES AND NOT CMAKE_CROSSCOMPILING)
    # Read after the cases were found: the folder's list of files to read.
    string(MD5 id "${P_CASES}")
    set(text "")
    foreach(c ${P_CASES})
      string(APPEND text "set_tests_properties([=[${c}]=] PROPERTIES LABELS privileged)\n")
    endforeach()
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/privileged_${id}.cmake "${text}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/privileged_${id}.cmake)
  endif()
endfunction()

# talvo_host_only(NAME name REASON text)
# In a cross build, the tests that need the build machine's own processor,
# display or GPU are not built; one CTest case by their name reports them
# skipped and says why, so the suite shows what it did not check.
function(talvo_host_only)
  cmake_parse_arguments(H "" "NAME;REASON" "" ${ARGN})
  add_test(NAME ${H_NAME}.HostOnly
    COMMAND bash -c "echo \"skipped on ${CMAKE_SYSTEM_PROCESSOR}: ${H_REASON}\"; exit 77")
  set_tests_properties(${H_NAME}.HostOnly PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# talvo_add_fuzzer(NAME name SOURCES ... [LIBS ...] [CORPUS dir-or-target-files] [SECONDS n])
# A libFuzzer binary, and a CTest case that runs it briefly.
function(talvo_add_fuzzer)
  if(NOT TALVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;SECONDS;CORPUS_DIR" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 10)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_corpus)
  add_test(NAME ${F_NAME}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            ${CMAKE_SOURCE_DIR}/scripts/run_fuzzer.sh $<TARGET_FILE:${F_NAME}> ${work} ${F_SECONDS} ${F_CORPUS_DIR})
endfunction()

# talvo_layout_asm(name): tests/<name>.c of the calling folder compiled by
# mingw-w64 to assembly, never run: the Windows headers' layouts and numbers
# as the tests read them. The target is <name>_asm; <name>_s is set to the
# file.
function(talvo_layout_asm name)
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/tests/${name}.c)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.s)
  add_custom_command(OUTPUT ${out}
    COMMAND ${TALVO_MINGW_GCC} -S -O0 -o ${out} ${src}
    DEPENDS ${src}
    COMMENT "mingw -S: ${name}" VERBATIM)
  add_custom_target(${name}_asm DEPENDS ${out})
  set(${name}_s ${out} PARENT_SCOPE)
endfunction()

# talvo_add_guest(NAME name SOURCES src... [DLL] [LISTS] [CFLAGS ...] [LDFLAGS ...] [DEPENDS ...])
# A real 32-bit Windows test guest built with mingw-w64 at build time:
# ${CMAKE_CURRENT_BINARY_DIR}/<name>.exe (or .dll with DLL). LISTS also writes
# its Ghidra-style lists into ${CMAKE_CURRENT_BINARY_DIR}/<name>_lists/.
# The target is guest_<name>; the global properties TALVO_GUEST_<name> and
# TALVO_GUEST_LISTS_<name> hold the file and the lists folder.
find_program(TALVO_MINGW_GCC i686-w64-mingw32-gcc REQUIRED)
find_program(TALVO_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
# Mesa's software Vulkan driver, on which every drawing test and benchmark runs
# (in the arm64 build, the target's own, as emulated programs see it in the
# sysroot).
set(TALVO_LAVAPIPE_ICD /usr/share/vulkan/icd.d/lvp_icd.${CMAKE_SYSTEM_PROCESSOR}.json)
function(talvo_add_guest)
  cmake_parse_arguments(G "DLL;LISTS" "NAME" "SOURCES;CFLAGS;LDFLAGS;DEPENDS" ${ARGN})
  if(G_DLL)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${G_NAME}.dll)
    set(kind -shared)
  else()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${G_NAME}.exe)
    set(kind "")
  endif()
  set(srcs "")
  foreach(s ${G_SOURCES})
    get_filename_component(abs ${s} ABSOLUTE)
    list(APPEND srcs ${abs})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${TALVO_MINGW_GCC} ${kind} ${G_CFLAGS} -o ${out} ${srcs} ${G_LDFLAGS}
    DEPENDS ${srcs} ${G_DEPENDS}
    COMMENT "mingw: ${G_NAME}" VERBATIM)
  set(outputs ${out})
  set(lists ${CMAKE_CURRENT_BINARY_DIR}/${G_NAME}_lists)
  set(gen ${CMAKE_SOURCE_DIR}/tests/guests/make_lists.py)
  if(G_LISTS)
    add_custom_command(OUTPUT ${lists}/functions.tsv ${lists}/exports.tsv ${lists}/jumptables.tsv
      COMMAND ${TALVO_DEBIAN_PYTHON} ${gen} ${out} ${lists}
      DEPENDS ${out} ${gen}
      COMMENT "lists: ${G_NAME}" VERBATIM)
    list(APPEND outputs ${lists}/functions.tsv)
  endif()
  add_custom_target(guest_${G_NAME} ALL DEPENDS ${outputs})
  set_property(GLOBAL PROPERTY TALVO_GUEST_${G_NAME} ${out})
  set_property(GLOBAL PROPERTY TALVO_GUEST_LISTS_${G_NAME} ${lists})
endfunction()

# talvo_mingw_dll(var name) sets var to Debian's i686 mingw-w64 DLL <name>.dll
# (gcc-mingw-w64-i686-posix-runtime, mingw-w64-i686-dev): real PE32 files the
# tests use as oracle input. A missing one fails the configure.
function(talvo_mingw_dll var name)
  file(GLOB found /usr/lib/gcc/i686-w64-mingw32/*-posix/${name}.dll /usr/i686-w64-mingw32/lib/${name}.dll)
  if(NOT found)
    message(FATAL_ERROR "${name}.dll of Debian's mingw-w64 packages is missing (run scripts/install_deps.sh)")
  endif()
  list(GET found 0 first)
  set(${var} ${first} PARENT_SCOPE)
endfunction()
