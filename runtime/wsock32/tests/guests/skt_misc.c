/* skt_misc.exe: wsock32 as a buggy game meets it, on 127.0.0.1 ("name=result
 * error" rows). With no argument: calls before WSAStartup, an address and
 * port bound twice in one process, a server restarted on its port while its
 * old connection is in TIME_WAIT, and ReadFile and WriteFile on connected
 * sockets. "hold bound|listen" binds a port (and listens), writes it to
 * standard error and keeps it until its standard input ends; "probe <port>"
 * binds that port, as a second copy of the game does. The expected values
 * are Windows' documented ones:
 * - socket, bind, gethostname and the other calls: WSANOTINITIALISED, "A
 *   successful WSAStartup call must occur before using this function".
 * - bind: WSAEADDRINUSE, "Only one usage of each socket address (protocol/
 *   network address/port) is normally permitted", unless SO_REUSEADDR was
 *   set ("Using SO_REUSEADDR and SO_EXCLUSIVEADDRUSE"); a port whose
 *   connection is in TIME_WAIT binds again.
 * - ReadFile and WriteFile take a socket handle ("Socket Handles": a socket
 *   handle can be used with ReadFile and WriteFile); ReadFile gives 0 bytes
 *   at the end of the stream. */
#include "skt_guest.h"

static void row(const char *name, long result) {
  w32_puts(name);
  w32_puts("=");
  w32_dec(result);
  w32_puts(" ");
  w32_dec((long)WSAGetLastError());
  w32_puts("\n");
}

static int bind_to(SOCKET s, const char *address, unsigned short port) {
  struct sockaddr_in a = skt_loopback(port);
  a.sin_addr.s_addr = inet_addr(address);
  return bind(s, (struct sockaddr *)&a, sizeof a);
}

static void before_startup(void) {
  char name[64];
  SetLastError(0);
  row("socket before startup", socket(AF_INET, SOCK_STREAM, 0) == INVALID_SOCKET);
  SetLastError(0);
  row("gethostname before startup", gethostname(name, sizeof name));
  SetLastError(0);
  row("cleanup before startup", WSACleanup());
}

static void bound_twice(void) {
  SOCKET a = socket(AF_INET, SOCK_STREAM, 0), b = socket(AF_INET, SOCK_STREAM, 0);
  SOCKET c = socket(AF_INET, SOCK_STREAM, 0), d = socket(AF_INET, SOCK_STREAM, 0);
  SetLastError(0);
  row("first bind", bind_to(a, "127.0.0.1", 0));
  unsigned short port = skt_port_of(a);
  SetLastError(0);
  row("same address and port", bind_to(b, "127.0.0.1", port));
  SetLastError(0);
  row("any address, same port", bind_to(c, "0.0.0.0", port));
  int one = 1;
  setsockopt(d, SOL_SOCKET, SO_REUSEADDR, (char *)&one, sizeof one);
  SetLastError(0);
  row("with SO_REUSEADDR", bind_to(d, "127.0.0.1", port));
  closesocket(a);
  SetLastError(0);
  row("while the shared one holds it", bind_to(b, "127.0.0.1", port));
  closesocket(d);
  SetLastError(0);
  row("once both are closed", bind_to(b, "127.0.0.1", port));
  closesocket(b);
  closesocket(c);
}

static void restart_and_files(void) {
  SOCKET l = socket(AF_INET, SOCK_STREAM, 0);
  SetLastError(0);
  row("server bind", bind_to(l, "127.0.0.1", 0));
  unsigned short port = skt_port_of(l);
  listen(l, 1);
  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in to = skt_loopback(port);
  row("connect", connect(c, (struct sockaddr *)&to, sizeof to));
  SOCKET a = accept(l, 0, 0);
  row("accept", a != INVALID_SOCKET);

  char buf[16];
  DWORD n = 0;
  row("WriteFile", WriteFile((HANDLE)c, "hello", 5, &n, 0));
  w32_kv("  written", (long)n);
  n = 0;
  int got = 0;
  while (got < 5 && ReadFile((HANDLE)a, buf + got, sizeof buf - got, &n, 0) && n) got += (int)n;
  w32_kv("ReadFile got", got);
  w32_kv("  same", got == 5 && buf[0] == 'h' && buf[4] == 'o');
  row("WriteFile back", WriteFile((HANDLE)a, "ok", 2, &n, 0));
  n = 0;
  got = 0;
  while (got < 2 && ReadFile((HANDLE)c, buf + got, sizeof buf - got, &n, 0) && n) got += (int)n;
  w32_kv("ReadFile back got", got);

  /* The server ends first: its side of the connection stays in TIME_WAIT. */
  closesocket(a);
  closesocket(l);
  n = 7;
  row("ReadFile at the end", ReadFile((HANDLE)c, buf, sizeof buf, &n, 0));
  w32_kv("  bytes", (long)n);
  closesocket(c);
  SOCKET again = socket(AF_INET, SOCK_STREAM, 0);
  SetLastError(0);
  row("restarted server binds its port", bind_to(again, "127.0.0.1", port));
  row("and listens", listen(again, 1));
  closesocket(again);
}

int w32_main(void) {
  char arg[16];
  WSADATA wsa;
  const char *mode = w32_arg(0, arg, sizeof arg);
  if (w32_streq(mode, "hold")) {
    int listening = w32_streq(w32_arg(1, arg, sizeof arg), "listen");
    WSAStartup(MAKEWORD(1, 1), &wsa);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    row("bind", bind_to(s, "127.0.0.1", 0));
    if (listening) row("listen", listen(s, 1));
    skt_err_kv("port", skt_port_of(s));
    char ch;
    DWORD n;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &ch, 1, &n, 0) && n == 1) {
    }
    closesocket(s);
    return 0;
  }
  if (w32_streq(mode, "probe")) {
    unsigned short port = (unsigned short)w32_atou(w32_arg(1, arg, sizeof arg));
    WSAStartup(MAKEWORD(1, 1), &wsa);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    SetLastError(0);
    row("bind", bind_to(s, "127.0.0.1", port));
    closesocket(s);
    return 0;
  }
  before_startup();
  skt_startup();
  bound_twice();
  restart_and_files();
  return 0;
}
