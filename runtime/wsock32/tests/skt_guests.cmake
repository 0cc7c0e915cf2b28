# The socket test guests, built with mingw-w64 against kernel32, wsock32 (by
# ordinal, as the game imports it) and mswsock, lifted and run through the
# launcher against each other on 127.0.0.1: a TCP echo server and client, a
# datagram exchange, and an AcceptEx echo server on a completion port with
# two workers serving three lifted clients. Included from
# runtime/wsock32/CMakeLists.txt.

find_program(SKT_DLLTOOL i686-w64-mingw32-dlltool REQUIRED)
set(skt_src ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests)
set(skt_implib ${CMAKE_CURRENT_BINARY_DIR}/libwsock32_ord.a)
add_custom_command(OUTPUT ${skt_implib}
  COMMAND ${SKT_DLLTOOL} -d ${skt_src}/wsock32_ord.def -D wsock32.dll -l ${skt_implib}
  DEPENDS ${skt_src}/wsock32_ord.def
  COMMENT "dlltool: libwsock32_ord.a" VERBATIM)
set(skt_manifest ${CMAKE_CURRENT_BINARY_DIR}/skt_empty.manifest)
if(NOT EXISTS ${skt_manifest})
  file(WRITE ${skt_manifest} "")
endif()
foreach(g skt_tcp skt_udp skt_acceptex skt_misc skt_limits)
  talvo_add_guest(NAME ${g} LISTS
    SOURCES ${skt_src}/${g}.c ${CMAKE_SOURCE_DIR}/tests/guests/lib/tg_mem.c
    CFLAGS -O2 -g -I${TALVO_GUEST_INCLUDE}
    LDFLAGS ${skt_implib} -nostdlib -Wl,-e,_w32_start -Wl,--subsystem,console -lmswsock -lkernel32 -lgcc
    DEPENDS ${skt_implib} ${skt_src}/skt_guest.h ${TALVO_W32_GUEST_H})
  get_property(exe_${g} GLOBAL PROPERTY TALVO_GUEST_${g})
  get_property(lists GLOBAL PROPERTY TALVO_GUEST_LISTS_${g})
  talvo_add_lifted(NAME ${g}_module EXE ${exe_${g}} SYMBOLS ${lists} MANIFEST ${skt_manifest} DEPENDS guest_${g})
endforeach()

set(skt_run bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_skt_guests.sh $<TARGET_FILE:talvo_launch>)
add_test(NAME RuntimeGuests.skt_tcp_echo
  COMMAND ${skt_run}
          $<TARGET_FILE:skt_tcp_module> ${exe_skt_tcp} server ${skt_src}/skt_tcp_server.txt
          $<TARGET_FILE:skt_tcp_module> ${exe_skt_tcp} client ${skt_src}/skt_tcp_client.txt 1)
add_test(NAME RuntimeGuests.skt_udp_exchange
  COMMAND ${skt_run}
          $<TARGET_FILE:skt_udp_module> ${exe_skt_udp} a ${skt_src}/skt_udp_a.txt
          $<TARGET_FILE:skt_udp_module> ${exe_skt_udp} b ${skt_src}/skt_udp_b.txt 1)
add_test(NAME RuntimeGuests.skt_acceptex_port
  COMMAND ${skt_run}
          $<TARGET_FILE:skt_acceptex_module> ${exe_skt_acceptex} "" ${skt_src}/skt_acceptex.txt
          $<TARGET_FILE:skt_tcp_module> ${exe_skt_tcp} client ${skt_src}/skt_tcp_client.txt 3)
set_tests_properties(RuntimeGuests.skt_tcp_echo RuntimeGuests.skt_udp_exchange RuntimeGuests.skt_acceptex_port
  PROPERTIES TIMEOUT 180)

# Calls before WSAStartup, an address bound twice, a restarted server's port
# in TIME_WAIT, ReadFile and WriteFile on sockets; and a second copy of the
# game binding the port the first holds.
add_test(NAME RuntimeGuests.skt_misc
  COMMAND bash ${CMAKE_SOURCE_DIR}/runtime/launcher/tests/run_win32_guest.sh
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:skt_misc_module> ${exe_skt_misc} ${skt_src}/skt_misc.txt)
add_test(NAME RuntimeGuests.skt_second_copy_port
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_skt_copies.sh
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:skt_misc_module> ${exe_skt_misc})
set_tests_properties(RuntimeGuests.skt_misc RuntimeGuests.skt_second_copy_port PROPERTIES TIMEOUT 180)

# Overlapped socket calls while the host can make no thread (the
# address-space limit lowered on the running game), and once it can again.
add_test(NAME RuntimeGuests.limits_sockets
  COMMAND bash ${CMAKE_SOURCE_DIR}/runtime/kernel32/tests/run_limits.sh
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:skt_limits_module> ${exe_skt_limits} sockets)
set_tests_properties(RuntimeGuests.limits_sockets PROPERTIES TIMEOUT 120)
talvo_pages16k(TESTS RuntimeGuests.limits_sockets)
