# The native instruction oracle: a 32-bit runner process built with gcc -m32
# (it runs x86 bytes on this CPU), a 64-bit runner that runs them re-encoded
# for 64-bit mode where the kernel refuses 32-bit programs, the test-side library that talks to it and
# runs lifted functions beside it, a stand-in runtime for lifted snippets, and
# the snippet lifter that form tests use at build time. x86 hosts only.
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|i.86")
  return()
endif()
find_program(TALVO_GCC_M32 gcc REQUIRED)

set(TALVO_NATIVE32_RUNNER ${CMAKE_CURRENT_BINARY_DIR}/native32_runner)
add_custom_command(OUTPUT ${TALVO_NATIVE32_RUNNER}
  COMMAND ${TALVO_GCC_M32} -m32 -O2 -Wall -Werror -no-pie -fno-pie
          -I${CMAKE_CURRENT_SOURCE_DIR}/oracle -o ${TALVO_NATIVE32_RUNNER}
          ${CMAKE_CURRENT_SOURCE_DIR}/oracle/native32_runner.c
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/oracle/native32_runner.c ${CMAKE_CURRENT_SOURCE_DIR}/oracle/native_proto.h
          ${CMAKE_CURRENT_SOURCE_DIR}/oracle/runner_io.h
  COMMENT "Building the 32-bit native runner")
# Beside it (the test side finds it there), built like it outside the
# project's flags: its snippets run on its own stack and registers.
set(TALVO_NATIVE64_RUNNER ${CMAKE_CURRENT_BINARY_DIR}/native64_runner)
add_custom_command(OUTPUT ${TALVO_NATIVE64_RUNNER}
  COMMAND ${CMAKE_C_COMPILER} -O2 -Wall -Werror -fno-stack-protector
          -I${CMAKE_CURRENT_SOURCE_DIR}/oracle -o ${TALVO_NATIVE64_RUNNER}
          ${CMAKE_CURRENT_SOURCE_DIR}/oracle/native64_runner.c -lZydis
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/oracle/native64_runner.c ${CMAKE_CURRENT_SOURCE_DIR}/oracle/native_proto.h
          ${CMAKE_CURRENT_SOURCE_DIR}/oracle/runner_io.h
  COMMENT "Building the 64-bit native runner")
add_custom_target(talvo_native32_runner DEPENDS ${TALVO_NATIVE32_RUNNER} ${TALVO_NATIVE64_RUNNER})
set_property(GLOBAL PROPERTY TALVO_NATIVE32_RUNNER ${TALVO_NATIVE32_RUNNER})

add_library(talvo_lift_oracle STATIC oracle/native_oracle.cpp)
target_link_libraries(talvo_lift_oracle PUBLIC talvo_image)
add_dependencies(talvo_lift_oracle talvo_native32_runner)

# Runtime entry points for tests that run lifted code without the runtime.
add_library(talvo_lift_test_runtime STATIC oracle/test_runtime.cpp)
target_link_libraries(talvo_lift_test_runtime PUBLIC talvo_lift_oracle)

add_library(talvo_lift_snippets STATIC oracle/lift_snippets.cpp)
target_link_libraries(talvo_lift_snippets PUBLIC talvo_lifter_core)
