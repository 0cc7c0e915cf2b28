// Round trips of a 64-byte TCP echo over loopback: the guest's send and recv
// through wsock32's import thunks as lifted code makes them, beside the
// same loop on host sockets. The echo server is a host thread in both.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

using test::Win32Rig;

using test::ThunkCall;

// A host echo server on 127.0.0.1 for one connection; returns its port.
uint16_t StartEchoServer(std::thread& server) {
  // The port is left at 0, so bind lets the host pick a free one and getsockname reads it back
  // into a. The socket already listens when the function returns, so a client may connect before
  // the thread reaches accept.
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 1);
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  server = std::thread([l] {
    const int c = accept(l, nullptr, nullptr);
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[4096];
    // Whatever one recv returns goes back at once, so a 64-byte message may come back in pieces.
    // The loop ends when the client closes its side, and only then can the caller's join return.
    for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) send(c, buf, size_t(n), MSG_NOSIGNAL);
    close(c);
    close(l);
  });
  return ntohs(a.sin_port);
}

void BM_GuestTcpEcho64(benchmark::State& state) {
  const ThunkCall sock("wsock32.dll", "#23"), conn("wsock32.dll", "#4"), snd("wsock32.dll", "#19"),
      rcv("wsock32.dll", "#16"), opt("wsock32.dll", "#21"), cls("wsock32.dll", "#3");
  Ctx& c = Win32Rig::C();
  std::thread server;
  const uint16_t port = StartEchoServer(server);
  // The socket handlers fail with kWsaNotInitialised until this start-up call has raised the
  // count; 400 is the number of bytes hle_WSAStartup fills.
  ThunkCall("wsock32.dll", "#115")(c, {0x0101, HeapAllocProcess(400, true)});
  const uint32_t s = sock(c, {2, 1, 0});
  const uint32_t name = HeapAllocProcess(16, true), one = HeapAllocProcess(4, true);
  const uint32_t out = HeapAllocProcess(64, true), in = HeapAllocProcess(64, true);
  // This is the 16-byte guest address that ToHost reads: family at offset 0, then port and address
  // in network order at 2 and 4.
  Wr16(name, 2);
  Wr16(name + 2, htons(port));
  Wr32(name + 4, htonl(INADDR_LOOPBACK));
  Wr32(one, 1);
  // Level 6, option 1 is TCP_NODELAY, as in the native loop, so small sends are not held back on
  // either side.
  opt(c, {s, 6, 1, one, 4});
  if (conn(c, {s, name, 16}) != 0) state.SkipWithError("connect failed");
  for (auto _ : state) {
    snd(c, {s, out, 64, 0});
    for (uint32_t got = 0; got < 64;) {
      const uint32_t n = rcv(c, {s, in + got, 64 - got, 0});
      // Zero is the end of the stream and 0xFFFFFFFF the guest's error value; neither may be added
      // to got.
      if (n == 0 || n == 0xFFFFFFFFu) {
        state.SkipWithError("recv failed");
        break;
      }
      got += n;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Closing comes before join because the echo thread leaves its loop only at the end of the
  // stream.
  cls(c, {s});
  server.join();
}
// Wall time is measured because much of a round trip is spent waiting for the echo thread, which
// this thread's CPU time would miss.
BENCHMARK(BM_GuestTcpEcho64)->UseRealTime();

void BM_NativeTcpEcho64(benchmark::State& state) {
  std::thread server;
  const uint16_t port = StartEchoServer(server);
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) state.SkipWithError("connect failed");
  char out[64] = {}, in[64];
  for (auto _ : state) {
    send(s, out, 64, MSG_NOSIGNAL);
    for (ssize_t got = 0; got < 64;) {
      const ssize_t n = recv(s, in + got, size_t(64 - got), 0);
      if (n <= 0) {
        state.SkipWithError("recv failed");
        break;
      }
      got += n;
    }
  }
  state.SetItemsProcessed(state.iterations());
  close(s);
  server.join();
}
BENCHMARK(BM_NativeTcpEcho64)->UseRealTime();

}  // namespace
}  // namespace talvo

BENCHMARK_MAIN();
