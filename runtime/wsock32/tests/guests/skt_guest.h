/* Shared by the socket test guests: wsock32 imported by ordinal, 127.0.0.1
 * addresses, the arguments after the program name, and lines on standard
 * error that the test script waits for. */
#ifndef SKT_GUEST_H
#define SKT_GUEST_H

#include <winsock2.h>
#include <mswsock.h>

#include "w32_guest.h"

/* 127.0.0.1:port (port in host order). */
static struct sockaddr_in skt_loopback(unsigned short port) {
  struct sockaddr_in a;
  unsigned char *p = (unsigned char *)&a;
  for (unsigned i = 0; i < sizeof a; i++) p[i] = 0;
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  return a;
}

static int skt_is_loopback(const struct sockaddr_in *a) {
  const unsigned char *p = (const unsigned char *)a;
  return a->sin_family == AF_INET && p[4] == 127 && p[5] == 0 && p[6] == 0 && p[7] == 1;
}

/* The local port of a bound socket, in host order. */
static unsigned short skt_port_of(SOCKET s) {
  struct sockaddr_in a;
  int len = sizeof a;
  if (getsockname(s, (struct sockaddr *)&a, &len) != 0) return 0;
  return ntohs(a.sin_port);
}

/* "name=value\n" on standard error (the script reads the port from it). */
static void skt_err_kv(const char *name, long v) {
  char buf[16];
  int i = 15;
  unsigned long u = (unsigned long)v;
  buf[i] = 0;
  do {
    buf[--i] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  DWORD done;
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  WriteFile(h, name, w32_len(name), &done, 0);
  WriteFile(h, "=", 1, &done, 0);
  WriteFile(h, buf + i, w32_len(buf + i), &done, 0);
  WriteFile(h, "\n", 1, &done, 0);
}

/* WSAStartup's result and version, as a line of output. */
static void skt_startup(void) {
  WSADATA wsa;
  w32_kv("startup", WSAStartup(MAKEWORD(1, 1), &wsa));
  w32_kv("version", wsa.wVersion);
}

static unsigned char skt_pattern(unsigned i, unsigned seed) { return (unsigned char)(i * 31 + seed * 7 + (i >> 8)); }

#endif
