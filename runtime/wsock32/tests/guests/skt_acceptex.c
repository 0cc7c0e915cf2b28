/* skt_acceptex.exe: an echo server on a completion port. Three AcceptEx
 * calls wait on one listening socket; two worker threads take the packets,
 * turn each accepted socket into a chain of overlapped reads on the same
 * port, echo what arrives, and stop once three clients have closed. */
#include "skt_guest.h"

/* Each connection has one operation outstanding at a time, an AcceptEx and then one read after
   another, so whichever worker takes its packet has that struct conn to itself, without a lock,
   until it posts the next read. The totals both workers change go through Interlocked calls. */
#define CLIENTS 3
#define KEY_LISTEN 1
#define KEY_CONN 2

struct conn {
  OVERLAPPED ov; /* first: a packet's OVERLAPPED is its connection */
  SOCKET s;
  int accepted;
  /* Local address area, then remote, each 16 bytes larger than a sockaddr_in as AcceptEx demands:
     2 * (16 + 16) = 64 bytes. */
  char addrs[2 * (sizeof(struct sockaddr_in) + 16)];
  char buf[4096];
};

static HANDLE port;
static struct conn conns[CLIENTS];
static volatile LONG closed, echoed, failures, not_loopback, wrong_key;

static void post_read(struct conn *c) {
  /* A zero hEvent means no event to signal, and its clear low bit lets the packet reach the port. */
  for (unsigned i = 0; i < sizeof c->ov; i++) ((char *)&c->ov)[i] = 0;
  /* A read that completes at once counts as a failure too: only a pending one is expected. */
  if (ReadFile((HANDLE)c->s, c->buf, sizeof c->buf, 0, &c->ov) || GetLastError() != ERROR_IO_PENDING)
    InterlockedIncrement(&failures);
}

static DWORD WINAPI worker(void *param) {
  (void)param;
  for (;;) {
    DWORD n = 0;
    ULONG_PTR key = 0;
    OVERLAPPED *ov = 0;
    BOOL ok = GetQueuedCompletionStatus(port, &n, &key, &ov, INFINITE);
    if (!ov) break; /* the stop packet */
    struct conn *c = (struct conn *)ov;
    if (!ok) {
      InterlockedIncrement(&failures);
      continue;
    }
    if (!c->accepted) {
      if (key != KEY_LISTEN) InterlockedIncrement(&wrong_key);
      c->accepted = 1;
      struct sockaddr *local, *remote;
      int local_len, remote_len;
      GetAcceptExSockaddrs(c->addrs, 0, sizeof c->addrs / 2, sizeof c->addrs / 2, &local, &local_len, &remote,
                           &remote_len);
      if (remote_len != sizeof(struct sockaddr_in) || !skt_is_loopback((struct sockaddr_in *)remote) ||
          !skt_is_loopback((struct sockaddr_in *)local))
        InterlockedIncrement(&not_loopback);
      /* Must precede the first read, so that its packet carries KEY_CONN. */
      if (CreateIoCompletionPort((HANDLE)c->s, port, KEY_CONN, 0) != port) InterlockedIncrement(&failures);
      post_read(c);
      continue;
    }
    if (key != KEY_CONN) InterlockedIncrement(&wrong_key);
    /* Zero bytes means the client closed its side; no further read is posted, which ends the
       chain. */
    if (n == 0) {
      closesocket(c->s);
      /* The increment returns the new value, so just one worker sees 3. It posts two stop packets
         because each worker consumes one as it leaves. */
      if (InterlockedIncrement(&closed) == CLIENTS) {
        PostQueuedCompletionStatus(port, 0, 0, 0);
        PostQueuedCompletionStatus(port, 0, 0, 0);
      }
      continue;
    }
    /* send may take less than asked, so the rest is offered again from off. */
    for (DWORD off = 0; off < n;) {
      int m = send(c->s, c->buf + off, (int)(n - off), 0);
      if (m <= 0) {
        InterlockedIncrement(&failures);
        break;
      }
      off += (DWORD)m;
    }
    InterlockedExchangeAdd(&echoed, (LONG)n);
    post_read(c);
  }
  return 0;
}

int w32_main(void) {
  skt_startup();
  SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  struct sockaddr_in a = skt_loopback(0);
  w32_kv("bind", bind(l, (struct sockaddr *)&a, sizeof a));
  w32_kv("listen", listen(l, CLIENTS));
  port = CreateIoCompletionPort((HANDLE)l, 0, KEY_LISTEN, 2);
  w32_kv("port", port != 0);
  int pending = 0;
  for (int i = 0; i < CLIENTS; i++) {
    conns[i].s = socket(AF_INET, SOCK_STREAM, 0);
    /* Starts at 1 so that a 0 afterwards proves AcceptEx wrote it. */
    DWORD got = 1;
    if (!AcceptEx(l, conns[i].s, conns[i].addrs, 0, sizeof conns[i].addrs / 2, sizeof conns[i].addrs / 2, &got,
                  &conns[i].ov) &&
        GetLastError() == ERROR_IO_PENDING && got == 0)
      pending++;
  }
  w32_kv("accepts pending", pending);
  HANDLE threads[2];
  for (int i = 0; i < 2; i++) threads[i] = CreateThread(0, 0, worker, (void *)(INT_PTR)i, 0, 0);
  skt_err_kv("port", skt_port_of(l));
  /* Prints 0 once both workers have ended, nonzero if two minutes pass first. */
  w32_kv("workers done", WaitForMultipleObjects(2, threads, TRUE, 120000));
  w32_kv("closed", closed);
  w32_kv("echoed", echoed);
  w32_kv("failures", failures);
  w32_kv("not loopback", not_loopback);
  w32_kv("wrong keys", wrong_key);
  closesocket(l);
  w32_kv("cleanup", WSACleanup());
  return 0;
}
