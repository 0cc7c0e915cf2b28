# The floating-point kernel guest (lifter/bench/guests/fpk.c), built for the
# x87 and for SSE2 with mingw and natively with gcc -m32, lifted into game
# modules. A CTest runs each lifted kernel once in every x87 mode beside its
# native twin; lifted_fp_bench times them (not run by CTest) against the
# x86-64 build of the same C with the same floating-point flags.
set(FPB_TG ${CMAKE_SOURCE_DIR}/tests/guests)
set(FPB_SRC ${CMAKE_CURRENT_LIST_DIR}/guests/fpk.c)
set(FPB_INC -I${FPB_TG}/include)
# Square roots as instructions, not calls into a C library the guests lack.
set(FPB_COMMON -O2 ${FPB_INC} -fno-math-errno)
set(FPB_FLAGS_x87 -mfpmath=387)
set(FPB_FLAGS_sse -msse2 -mfpmath=sse)
foreach(kind x87 sse)
  set(flags ${FPB_FLAGS_${kind}})
  set(n fpk_${kind})
  talvo_add_guest(NAME ${n} LISTS
    SOURCES ${FPB_SRC} ${FPB_TG}/lib/tg_rt.c ${FPB_TG}/lib/tg_mem.c
    CFLAGS ${FPB_COMMON} -g ${flags}
    LDFLAGS -nostdlib -Wl,-e,_tg_start -Wl,--subsystem,console -lkernel32 -lgcc
    DEPENDS ${FPB_TG}/include/tg.h)
  talvo_add_native32(NAME ${n}
    SOURCES ${FPB_SRC} ${FPB_TG}/lib/tg_rt.c ${FPB_TG}/lib/native_shim.c
    CFLAGS ${FPB_COMMON} ${flags} -fno-pie -no-pie -pthread
    DEPENDS ${FPB_TG}/include/tg.h)
  get_property(exe GLOBAL PROPERTY TALVO_GUEST_${n})
  get_property(lists GLOBAL PROPERTY TALVO_GUEST_LISTS_${n})
  get_property(native GLOBAL PROPERTY TALVO_NATIVE32_${n})
  talvo_add_lifted(NAME lifted_${n} EXE ${exe} SYMBOLS ${lists} DEPENDS guest_${n})
  get_filename_component(dir ${exe} DIRECTORY)
  add_test(NAME LiftedFpKernel.${kind}OutputEqualsTheNativeTwinInEveryX87Mode
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fpbench_check.sh
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:lifted_${n}> ${exe} ${native} ${dir})
  set(FPB_${kind}_EXE ${exe})
  set(FPB_${kind}_DIR ${dir})
  if(TALVO_BENCH)
    talvo_add_native64(NAME ${n} SOURCES ${FPB_SRC} ${FPB_TG}/lib/tg_rt.c ${FPB_TG}/lib/native_shim.c
      CFLAGS ${FPB_COMMON} ${flags} DEPENDS ${FPB_TG}/include/tg.h)
    get_property(FPB_${kind}_NATIVE GLOBAL PROPERTY TALVO_NATIVE64_${n})
  endif()
endforeach()
if(TALVO_BENCH)
  add_executable(lifted_fp_bench ${CMAKE_CURRENT_LIST_DIR}/lifted_fp_bench.cpp)
  target_link_libraries(lifted_fp_bench PRIVATE benchmark::benchmark)
  target_compile_definitions(lifted_fp_bench PRIVATE
    TALVO_LAUNCH="$<TARGET_FILE:talvo_launch>"
    FPB_X87_MODULE="$<TARGET_FILE:lifted_fpk_x87>" FPB_X87_EXE="${FPB_x87_EXE}"
    FPB_X87_DIR="${FPB_x87_DIR}" FPB_X87_NATIVE="${FPB_x87_NATIVE}"
    FPB_SSE_MODULE="$<TARGET_FILE:lifted_fpk_sse>" FPB_SSE_EXE="${FPB_sse_EXE}"
    FPB_SSE_DIR="${FPB_sse_DIR}" FPB_SSE_NATIVE="${FPB_sse_NATIVE}")
  add_dependencies(lifted_fp_bench talvo_launch lifted_fpk_x87_build lifted_fpk_sse_build native64_fpk_x87
    native64_fpk_sse)
endif()
