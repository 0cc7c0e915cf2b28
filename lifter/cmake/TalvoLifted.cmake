# talvo_add_lifted(NAME name EXE file
#                  [SYMBOLS dir] [MANIFEST file] [BASE hex]
#                  [MODULES "dll|symbols[|manifest[|base]]" ...]
#                  [INSNS_PER_FILE n] [LIBS target...] [CXX_FLAGS flag...]
#                  [DEPENDS target-or-file...])
#
# Lifts a PE executable (and the DLLs given with MODULES, each at its
# manifest and base) with talvo_lift at build time and compiles the output,
# with runtime/lifted_table.cpp (compiled once, the object library
# talvo_lifted_table), into the shared library lib<name>.so: a game module.
# It links against LIBS (default talvo_runtime, which holds the x87 code).
#
# The lift writes a varying number of files, so the module is built by a
# small CMake project of its own under <build>/<name>_lifted that globs the
# generated files on every build; talvo_lift rewrites only files whose text
# changed, so an unchanged function costs no recompilation. The result is
# the IMPORTED target <name>, with the properties TALVO_LIFTED_OUT (the
# generated folder) and TALVO_LIFTED_REPORT (its lift_report.txt).
#
# SYMBOLS defaults to a folder of empty lists (the entry point, exports and
# discovery only); MANIFEST to none. CXX_FLAGS default to -O2.
set(TALVO_LIFTED_ROOT ${CMAKE_CURRENT_LIST_DIR}/../.. CACHE INTERNAL "")

function(talvo_add_lifted)
  cmake_parse_arguments(L "" "NAME;EXE;SYMBOLS;MANIFEST;BASE;INSNS_PER_FILE"
                        "MODULES;LIBS;CXX_FLAGS;DEPENDS" ${ARGN})
  if(NOT L_NAME OR NOT L_EXE)
    message(FATAL_ERROR "talvo_add_lifted: NAME and EXE are required")
  endif()
  # Lifted floating point is exact only as the host's IEEE operations are
  # written: no reassociation, no assumed finiteness, no fused contraction.
  foreach(flag ${L_CXX_FLAGS})
    if(flag MATCHES "^(-Ofast|-ffast-math|-ffinite-math-only|-fassociative-math|-freciprocal-math|-funsafe-math-optimizations|-fno-signed-zeros|-fno-honor-(nans|infinities)|-ffp-contract=(fast|on)|-ffp-model=fast)$")
      message(FATAL_ERROR "talvo_add_lifted(${L_NAME}): a game module refuses fast math (${flag})")
    endif()
  endforeach()
  if(NOT TARGET talvo_lift)
    message(FATAL_ERROR "talvo_add_lifted(${L_NAME}): talvo_lift must be defined first")
  endif()
  if(NOT L_LIBS)
    set(L_LIBS talvo_runtime)
  endif()
  if(NOT L_CXX_FLAGS)
    set(L_CXX_FLAGS -O2)
  endif()
  # A build with the safe-point polls forced on (the top CMakeLists.txt):
  # the game modules' code polls as the runtime expects.
  if(TALVO_SAFE_POINT_POLLS_FORCED)
    list(APPEND L_CXX_FLAGS -DTALVO_SAFE_POINT_POLLS_FORCED)
  endif()
  get_filename_component(root ${TALVO_LIFTED_ROOT} ABSOLUTE)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${L_NAME}_lifted)
  set(out ${work}/generated)
  set(stamp ${work}/lift.stamp)
  file(MAKE_DIRECTORY ${work})

  # Empty lists for modules that come without Ghidra's.
  set(empty ${work}/no_lists)
  foreach(list functions exports jumptables)
    if(NOT EXISTS ${empty}/${list}.tsv)
      file(WRITE ${empty}/${list}.tsv "header\n")
    endif()
  endforeach()

  set(deps ${L_EXE} ${L_DEPENDS})
  # talvo_lift reads "lifter.manifest" for an executable given none; an empty
  # manifest stands for none (an empty argument would not survive the
  # command line).
  set(no_manifest ${work}/none.manifest)
  if(NOT EXISTS ${no_manifest})
    file(WRITE ${no_manifest} "")
  endif()
  if(NOT L_MANIFEST)
    set(L_MANIFEST ${no_manifest})
  endif()

  macro(_talvo_lifted_module_args path symbols manifest base)
    list(APPEND args --symbols ${symbols})
    if(NOT "${manifest}" STREQUAL "")
      list(APPEND args --manifest ${manifest})
    endif()
    if(NOT "${base}" STREQUAL "")
      list(APPEND args --base ${base})
    endif()
    list(APPEND deps ${path} ${symbols}/functions.tsv ${symbols}/exports.tsv ${symbols}/jumptables.tsv)
    if(NOT "${manifest}" STREQUAL "")
      list(APPEND deps ${manifest})
    endif()
  endmacro()

  set(args --exe ${L_EXE})
  if(NOT L_SYMBOLS)
    set(L_SYMBOLS ${empty})
  endif()
  _talvo_lifted_module_args(${L_EXE} ${L_SYMBOLS} "${L_MANIFEST}" "${L_BASE}")
  foreach(spec ${L_MODULES})
    string(REPLACE "|" ";" parts "${spec}")
    list(LENGTH parts n)
    list(GET parts 0 path)
    set(symbols ${empty})
    set(manifest "")
    set(base "")
    if(n GREATER 1)
      list(GET parts 1 symbols)
    endif()
    if(n GREATER 2)
      list(GET parts 2 manifest)
    endif()
    if(n GREATER 3)
      list(GET parts 3 base)
    endif()
    list(APPEND args --module ${path})
    _talvo_lifted_module_args(${path} ${symbols} "${manifest}" "${base}")
  endforeach()
  list(APPEND args --out ${out})
  if(L_INSNS_PER_FILE)
    list(APPEND args --insns-per-file ${L_INSNS_PER_FILE})
  endif()

  # Targets among DEPENDS order the lift; files make it rerun.
  set(file_deps "")
  set(target_deps "")
  foreach(d ${deps})
    if(TARGET ${d})
      list(APPEND target_deps ${d})
    else()
      list(APPEND file_deps ${d})
    endif()
  endforeach()

  # A cross build runs the build machine's lifter.
  set(lift talvo_lift)
  if(CMAKE_CROSSCOMPILING)
    get_target_property(lift talvo_lift IMPORTED_LOCATION)
  endif()
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${lift} ${args}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS talvo_lift ${file_deps} ${target_deps}
    WORKING_DIRECTORY ${work}
    COMMENT "talvo_lift: ${L_NAME}"
    VERBATIM)

  # The module's own project.
  set(lib_files "")
  foreach(lib ${L_LIBS})
    list(APPEND lib_files $<TARGET_FILE:${lib}>)
  endforeach()
  file(WRITE ${work}/CMakeLists.txt.in [=[
cmake_minimum_required(VERSION 3.25)
project(@L_NAME@ LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
file(GLOB generated CONFIGURE_DEPENDS "@out@/gen_*.cpp")
add_library(@L_NAME@ SHARED ${generated} "@out@/table.cpp" ${TALVO_LIFTED_TABLE})
target_include_directories(@L_NAME@ PRIVATE "@root@")
separate_arguments(flags UNIX_COMMAND "${TALVO_LIFTED_CXX_FLAGS}")
# Frame pointers: the stall sampler attributes time to guest functions by
# walking the frame chain. Unwind tables at every instruction: a guest
# exception raised by a memory fault is rethrown from the faulting one.
# Exact floating point last, after any flags given: no fused contraction
# (a host with fused multiply-add would otherwise round a*b+c once).
target_compile_options(@L_NAME@ PRIVATE -Wall -Wextra -Wno-unused-parameter
  -fno-omit-frame-pointer -fasynchronous-unwind-tables ${flags} -fno-fast-math -ffp-contract=off)
target_link_libraries(@L_NAME@ PRIVATE ${TALVO_LIFTED_LIBS})
# A generated function that is named but not defined, or a runtime entry
# point the libraries lack, fails the link rather than the game's start.
if(NOT APPLE)
  target_link_options(@L_NAME@ PRIVATE -Wl,--no-undefined)
endif()
set(dirs "")
foreach(lib ${TALVO_LIFTED_LIBS})
  get_filename_component(d "${lib}" DIRECTORY)
  list(APPEND dirs "${d}")
endforeach()
set_target_properties(@L_NAME@ PROPERTIES BUILD_RPATH "${dirs}" LIBRARY_OUTPUT_DIRECTORY "@work@")
]=])
  configure_file(${work}/CMakeLists.txt.in ${work}/CMakeLists.txt @ONLY)

  set(module ${work}/lib${L_NAME}.so)
  string(REPLACE ";" " " flags_text "${L_CXX_FLAGS}")
  set(toolchain "")
  if(CMAKE_TOOLCHAIN_FILE)
    set(toolchain -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
  endif()
  add_custom_target(${L_NAME}_build ALL
    COMMAND ${CMAKE_COMMAND} -S ${work} -B ${work}/build -G ${CMAKE_GENERATOR}
            -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} ${toolchain}
            "-DTALVO_LIFTED_LIBS=${lib_files}"
            "-DTALVO_LIFTED_TABLE=$<TARGET_OBJECTS:talvo_lifted_table>"
            "-DTALVO_LIFTED_CXX_FLAGS=${flags_text}"
            -DCMAKE_BUILD_TYPE=None
            > ${work}/configure.log
    COMMAND ${CMAKE_COMMAND} --build ${work}/build
    DEPENDS ${stamp} ${L_LIBS}
    BYPRODUCTS ${module}
    COMMENT "game module: ${L_NAME}"
    VERBATIM)
  # The libraries must be linkable before the module's own build starts.
  add_dependencies(${L_NAME}_build ${L_LIBS} talvo_lifted_table)

  add_library(${L_NAME} SHARED IMPORTED GLOBAL)
  set_target_properties(${L_NAME} PROPERTIES
    IMPORTED_LOCATION ${module}
    IMPORTED_SONAME lib${L_NAME}.so
    TALVO_LIFTED_OUT ${out}
    TALVO_LIFTED_REPORT ${out}/lift_report.txt)
  add_dependencies(${L_NAME} ${L_NAME}_build)
endfunction()
