/* skt_tcp.exe: a TCP echo pair. "server" listens on 127.0.0.1 (port chosen
 * by the kernel, written to standard error), accepts one client and echoes
 * everything until the client closes. "client <port>" connects, sends
 * blocks of several sizes and checks that each comes back unchanged. */
#include "skt_guest.h"

/* Runs one end of a loopback TCP echo, picked by the first program argument, and prints results as
   name=value lines. The server has to start first, because the client needs the port it writes to
   standard error. Bytes go from the client's out array through the server's buf and back into the
   client's buf, where they are compared. */
static unsigned char buf[65536];

static int server(void) {
  SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  struct sockaddr_in a = skt_loopback(0);
  w32_kv("bind", bind(l, (struct sockaddr *)&a, sizeof a));
  w32_kv("listen", listen(l, 4));
  skt_err_kv("port", skt_port_of(l));
  struct sockaddr_in peer;
  int len = sizeof peer;
  SOCKET c = accept(l, (struct sockaddr *)&peer, &len);
  w32_kv("accepted", c != INVALID_SOCKET);
  w32_kv("peer is loopback", skt_is_loopback(&peer));
  w32_kv("peer length", len);
  long echoed = 0, errors = 0;
  for (int rounds = 0; rounds < 100000; rounds++) {
    int n = recv(c, (char *)buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      errors++;
      break;
    }
    /* send may take fewer bytes than asked, so off moves on by what it took until all n bytes are
       out. */
    for (int off = 0; off < n;) {
      int m = send(c, (char *)buf + off, n - off, 0);
      if (m <= 0) {
        errors++;
        break;
      }
      off += m;
    }
    echoed += n;
  }
  w32_kv("echoed", echoed);
  w32_kv("errors", errors);
  w32_kv("close", closesocket(c));
  /* The handle is already closed, so this call is there to fail, and the next line prints the
     error it leaves. */
  w32_kv("close again", closesocket(c));
  w32_kv("error", (long)WSAGetLastError());
  closesocket(l);
  return 0;
}

static int client(unsigned port) {
  static const unsigned sizes[] = {1, 64, 1000, 20000};
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  w32_kv("nodelay", setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (char *)&one, sizeof one));
  struct sockaddr_in a = skt_loopback((unsigned short)port);
  w32_kv("connect", connect(s, (struct sockaddr *)&a, sizeof a));
  struct sockaddr_in peer;
  int len = sizeof peer;
  w32_kv("peer port matches", getpeername(s, (struct sockaddr *)&peer, &len) == 0 && ntohs(peer.sin_port) == port);
  /* Has to hold the largest entry of sizes, 20000 bytes. */
  static unsigned char out[20000];
  long sent = 0;
  for (unsigned k = 0; k < sizeof sizes / sizeof sizes[0]; k++) {
    unsigned n = sizes[k];
    /* The block index seeds the pattern, so blocks differ: byte 0 is 0 in block 0 and 7 in block
       1. */
    for (unsigned i = 0; i < n; i++) out[i] = skt_pattern(i, k);
    int m = send(s, (char *)out, (int)n, 0);
    unsigned got = 0, bad = 0;
    /* TCP keeps no block boundaries, so one block may come back in several pieces. Asking for at
       most n - got bytes keeps each piece inside the block. */
    while (got < n) {
      int r = recv(s, (char *)buf + got, (int)(n - got), 0);
      if (r <= 0) break;
      got += (unsigned)r;
    }
    for (unsigned i = 0; i < got; i++) bad += buf[i] != out[i];
    w32_puts("block ");
    w32_dec((long)n);
    w32_puts(m == (int)n && got == n && !bad ? " ok\n" : " differs\n");
    sent += m;
  }
  /* Nothing more to read: select with a zero time-out reports none. */
  fd_set r;
  r.fd_count = 1;
  r.fd_array[0] = s;
  struct timeval tv = {0, 0};
  w32_kv("select", select(0, &r, 0, 0, &tv));
  w32_kv("sent", sent);
  w32_kv("close", closesocket(s));
  return 0;
}

int w32_main(void) {
  char mode[16], port[16];
  w32_arg(0, mode, sizeof mode);
  skt_startup();
  if (w32_streq(mode, "server")) return server();
  if (w32_streq(mode, "client")) return client(w32_atou(w32_arg(1, port, sizeof port)));
  w32_puts("usage: skt_tcp server | client <port>\n");
  return 2;
}
