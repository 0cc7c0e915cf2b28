/* skt_limits.exe: overlapped socket calls when the host has no thread to
 * wait with. A listening loopback socket and a connected pair on a
 * completion port; "ready", then it waits for C:\go while the runner lowers
 * the address-space limit so that no host thread can be made: AcceptEx
 * fails with WSAENOBUFS (10055, "No buffer space is available"), overlapped
 * ReadFile with ERROR_NOT_ENOUGH_MEMORY (8), and neither leaves a packet.
 * "ready again", then C:\go2 once the limit is lifted: both are pending
 * (ERROR_IO_PENDING, 997) and complete as on Windows, a call that ran out
 * of resources succeeding once there are some. */
#include "skt_guest.h"

static void wait_for(const char *name) {
  for (int i = 0; i < 3000 && GetFileAttributesA(name) == INVALID_FILE_ATTRIBUTES; i++) Sleep(20);
}

static HANDLE port;
static SOCKET l, server;
static char addrs[2][2 * (sizeof(struct sockaddr_in) + 16)];

/* AcceptEx and an overlapped ReadFile, each as a row "name=result error". */
static void overlapped_calls(SOCKET accepted, OVERLAPPED *accept_ov, OVERLAPPED *read_ov, char *buf, int n) {
  DWORD got = 0;
  SetLastError(0);
  w32_row("AcceptEx", AcceptEx(l, accepted, addrs[n], 0, sizeof addrs[n] / 2, sizeof addrs[n] / 2, &got, accept_ov));
  SetLastError(0);
  w32_row("ReadFile", ReadFile((HANDLE)server, buf, 16, 0, read_ov));
}

int w32_main(void) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  struct sockaddr_in a = skt_loopback(0);
  bind(l, (struct sockaddr *)&a, sizeof a);
  listen(l, 4);
  a = skt_loopback(skt_port_of(l));
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  w32_kv("connect", connect(client, (struct sockaddr *)&a, sizeof a));
  server = accept(l, 0, 0);
  port = CreateIoCompletionPort((HANDLE)l, 0, 1, 1);
  w32_kv("port", port != 0 && CreateIoCompletionPort((HANDLE)server, port, 2, 1) == port);
  w32_puts("ready\n");
  wait_for("C:\\go");
  w32_puts("limited\n");
  static OVERLAPPED ov[4];
  static char buf[2][16];
  SOCKET refused = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  overlapped_calls(refused, &ov[0], &ov[1], buf[0], 0);
  DWORD n = 0;
  ULONG_PTR key = 0;
  OVERLAPPED *done = 0;
  w32_kv("a packet", GetQueuedCompletionStatus(port, &n, &key, &done, 200) || done != 0);
  w32_puts("ready again\n");
  wait_for("C:\\go2");
  w32_puts("unlimited\n");
  SOCKET accepted = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  overlapped_calls(accepted, &ov[2], &ov[3], buf[1], 1);
  SOCKET second = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  w32_kv("second connect", connect(second, (struct sockaddr *)&a, sizeof a));
  w32_kv("sent", send(client, "hi", 2, 0));
  int accepts = 0, reads = 0;
  for (int i = 0; i < 2; i++) {
    done = 0;
    if (!GetQueuedCompletionStatus(port, &n, &key, &done, 10000)) break;
    accepts += done == &ov[2] && key == 1;
    reads += done == &ov[3] && key == 2 && n == 2 && buf[1][0] == 'h' && buf[1][1] == 'i';
  }
  w32_kv("accepted", accepts);
  w32_kv("read", reads);
  closesocket(second);
  closesocket(accepted);
  closesocket(refused);
  closesocket(client);
  closesocket(server);
  closesocket(l);
  w32_puts("went on\n");
  return 0;
}
