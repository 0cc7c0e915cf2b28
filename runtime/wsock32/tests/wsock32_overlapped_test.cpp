// AcceptEx and overlapped socket reads completed by the socket I/O thread
// through completion ports, with Python clients on 127.0.0.1 as peers.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "runtime/wsock32/tests/wsock32_fixture.h"

namespace {
// The port (network order) of the listener whose next accept finds its
// connection already taken by another thread, and that connection.
std::atomic<int> g_take_first{-1};
std::atomic<int> g_taken{-1};
}  // namespace

// Stands in for the host accept in this test program, so that a test can
// take a connection between the socket I/O thread's wake-up and its accept.
extern "C" __attribute__((visibility("default"))) int accept(int fd, struct sockaddr* addr, socklen_t* len) {
  using Fn = int (*)(int, struct sockaddr*, socklen_t*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "accept"));
  int port = g_take_first.load();
  sockaddr_in me = {};
  socklen_t me_len = sizeof me;
  if (port >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&me), &me_len) == 0 && me.sin_port == port &&
      g_take_first.compare_exchange_strong(port, -1))
    g_taken = real(fd, nullptr, nullptr);
  return real(fd, addr, len);
}

namespace talvo {
namespace {

using test::K;
using test::M;
using test::Off;
using test::Peer;
using test::kPyWire;

class Wsock32Overlapped : public test::Wsock32Test {
 protected:
  static uint32_t Port(uint32_t handle, uint32_t key, uint32_t existing = 0) {
    return K32("CreateIoCompletionPort", {handle, existing, key, 0});
  }
  static uint32_t Overlapped(uint32_t event = 0) {
    const uint32_t ov = Alloc(M("size_OVERLAPPED"));
    Wr32(ov + Off("OVERLAPPED", "hEvent"), event);
    return ov;
  }
  struct Packet {
    uint32_t ok, error, bytes, key, overlapped;
  };
  static Packet Take(uint32_t port, uint32_t timeout = 20000) {
    const uint32_t bytes = Alloc(4), key = Alloc(4), ov = Alloc(4);
    SetLastErrorValue(0);
    const uint32_t ok = K32("GetQueuedCompletionStatus", {port, bytes, key, ov, timeout});
    return {ok, ok ? 0 : LastError(), Rd32(bytes), Rd32(key), Rd32(ov)};
  }
  static uint32_t AcceptEx(uint32_t l, uint32_t a, uint32_t out, uint32_t local, uint32_t remote, uint32_t ov) {
    return Call("mswsock.dll", "AcceptEx", {l, a, out, 0, local, remote, Alloc(4), ov});
  }
  // A listener bound to a port with key 7.
  static uint32_t Listener(uint32_t& port) {
    const uint32_t l = BoundLoopback(K("SOCK_STREAM"));
    EXPECT_EQ(W("listen", {l, 8}), 0u);
    port = Port(l, 7);
    EXPECT_NE(port, 0u);
    return l;
  }
  // A Python client of the listener: prints its own address and the
  // server's as it sees them, then runs body.
  static std::string Client(const std::string& where, const std::string& body) {
    return std::string(kPyWire) + "import time\n" + "w = bytes.fromhex('" + where +
           "')\n"
           "c = socket.create_connection((socket.inet_ntoa(w[2:]), struct.unpack('>H', w[:2])[0]), timeout=20)\n"
           "print(wire(c.getsockname()), wire(c.getpeername()), flush=True)\n" +
           body;
  }
};

TEST_F(Wsock32Overlapped, AcceptExCompletesThroughThePortWithBothAddresses) {
  uint32_t port = 0;
  const uint32_t l = Listener(port);
  const uint32_t a = NewSocket(K("SOCK_STREAM")), a2 = NewSocket(K("SOCK_STREAM"));
  const uint32_t out = Alloc(64), ov = Overlapped();
  EXPECT_EQ(AcceptEx(l, a, out, 32, 32, ov), 0u);
  EXPECT_EQ(LastError(), K("ERROR_IO_PENDING"));
  EXPECT_EQ(Rd32(ov + Off("OVERLAPPED", "Internal")), K("STATUS_PENDING"));
  // The same accept socket twice is refused; a socket that is not
  // listening, and a closed one, too.
  EXPECT_EQ(AcceptEx(l, a, Alloc(64), 32, 32, Overlapped()), 0u);
  EXPECT_EQ(LastError(), K("WSAEINVAL"));
  EXPECT_EQ(AcceptEx(a2, a2, Alloc(64), 32, 32, Overlapped()), 0u);
  EXPECT_EQ(LastError(), K("WSAEINVAL"));
  EXPECT_EQ(AcceptEx(l, 0x12345678, Alloc(64), 32, 32, Overlapped()), 0u);
  EXPECT_EQ(LastError(), K("WSAENOTSOCK"));
  EXPECT_EQ(AcceptEx(l, a2, Alloc(64), 32, 32, 0), 0u);
  EXPECT_EQ(LastError(), K("ERROR_INVALID_PARAMETER"));
  EXPECT_EQ(AcceptEx(l, a2, 0xFFFFFFF0u, 32, 32, Overlapped()), 0u);
  EXPECT_EQ(LastError(), K("WSAEFAULT"));

  // The second send waits for the server's word that the first was read:
  // a stream may deliver two sends as one read.
  Peer client(Client(NameOf(l), "c.sendall(b'x' * 100); c.recv(1); c.sendall(b'y' * 20); c.close()\n"));
  const std::string seen = client.Line();  // client's own address, then the server's
  const Packet p = Take(port);
  EXPECT_EQ(p.ok, 1u);
  EXPECT_EQ(p.bytes, 0u);
  EXPECT_EQ(p.key, 7u);
  EXPECT_EQ(p.overlapped, ov);
  EXPECT_EQ(Rd32(ov + Off("OVERLAPPED", "Internal")), 0u);
  const uint32_t local = Alloc(4), local_len = Alloc(4), remote = Alloc(4), remote_len = Alloc(4);
  EXPECT_EQ(Call("mswsock.dll", "GetAcceptExSockaddrs", {out, 0, 32, 32, local, local_len, remote, remote_len}), 0u);
  EXPECT_EQ(Rd32(local_len), M("size_sockaddr_in"));
  EXPECT_EQ(Rd32(remote_len), M("size_sockaddr_in"));
  EXPECT_EQ(Rd16(Rd32(local)), K("AF_INET"));
  EXPECT_EQ(Wire(Rd32(remote)) + " " + Wire(Rd32(local)), seen);
  // The accept socket is the connection now.
  EXPECT_EQ(NameOf(a, "getpeername"), seen.substr(0, 12));

  // Reads: 512 asked with 100 waiting gives 100; two queued reads complete
  // in order; the peer's close gives 0 bytes and success.
  EXPECT_EQ(Port(a, 9, port), port);
  EXPECT_EQ(Port(a, 9, port), 0u) << "a socket binds to one port only";
  EXPECT_EQ(LastError(), K("ERROR_INVALID_PARAMETER"));
  const uint32_t buf1 = Alloc(512), buf2 = Alloc(512), buf3 = Alloc(512);
  const uint32_t ov1 = Overlapped(), ov2 = Overlapped(), ov3 = Overlapped();
  EXPECT_EQ(K32("ReadFile", {a, buf1, 512, 0, ov1}), 0u);
  EXPECT_EQ(LastError(), K("ERROR_IO_PENDING"));
  Packet r = Take(port);
  EXPECT_EQ(r.ok, 1u);
  EXPECT_EQ(r.overlapped, ov1);
  EXPECT_EQ(r.key, 9u);
  EXPECT_EQ(r.bytes, 100u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(GPtr(buf1)), 100), std::string(100, 'x'));
  EXPECT_EQ(Rd32(ov1 + Off("OVERLAPPED", "InternalHigh")), 100u);
  EXPECT_EQ(W("send", {a, Str("g"), 1, 0}), 1u);
  EXPECT_EQ(K32("ReadFile", {a, buf2, 512, 0, ov2}), 0u);
  EXPECT_EQ(K32("ReadFile", {a, buf3, 512, 0, ov3}), 0u);
  r = Take(port);
  EXPECT_EQ(r.overlapped, ov2);
  EXPECT_EQ(r.bytes, 20u);
  r = Take(port);
  EXPECT_EQ(r.overlapped, ov3);
  EXPECT_EQ(r.ok, 1u);
  EXPECT_EQ(r.bytes, 0u);
  for (uint32_t h : {l, a, a2}) EXPECT_EQ(W("closesocket", {h}), 0u);
}

TEST_F(Wsock32Overlapped, EventsWithoutPacketsAndCancellationByClose) {
  uint32_t port = 0;
  const uint32_t l = Listener(port);
  const uint32_t a = NewSocket(K("SOCK_STREAM"));
  EXPECT_EQ(AcceptEx(l, a, Alloc(64), 32, 32, Overlapped()), 0u);
  Peer client(Client(NameOf(l), "c.sendall(b'abc'); c.settimeout(20)\n"
                                "print(len(c.recv(10)), flush=True)\n"));
  client.Line();
  EXPECT_EQ(Take(port).ok, 1u);
  EXPECT_EQ(Port(a, 3, port), port);
  // An event handle with its low bit set: the event is set, no packet.
  const uint32_t event = K32("CreateEventA", {0, 1, 0, 0});
  const uint32_t buf = Alloc(16), ov = Overlapped(event | 1);
  EXPECT_EQ(K32("ReadFile", {a, buf, 16, 0, ov}), 0u);
  EXPECT_EQ(LastError(), K("ERROR_IO_PENDING"));
  EXPECT_EQ(K32("WaitForSingleObject", {event, 20000}), 0u);
  EXPECT_EQ(Rd32(ov + Off("OVERLAPPED", "InternalHigh")), 3u);
  EXPECT_EQ(Take(port, 0).error, 258u) << "no packet for a low-bit event";
  // A read nothing answers, cancelled by closing its socket.
  const uint32_t ov2 = Overlapped();
  EXPECT_EQ(K32("ReadFile", {a, buf, 16, 0, ov2}), 0u);
  EXPECT_EQ(LastError(), K("ERROR_IO_PENDING"));
  // A buffer that is not guest memory is refused at once.
  EXPECT_EQ(K32("ReadFile", {a, 0xFFFFFF00u, 0x200, 0, Overlapped()}), 0u);
  EXPECT_EQ(LastError(), K("ERROR_NOACCESS"));
  EXPECT_EQ(K32("CloseHandle", {a}), 1u);
  const Packet p = Take(port);
  EXPECT_EQ(p.ok, 0u);
  EXPECT_EQ(p.error, K("ERROR_OPERATION_ABORTED"));
  EXPECT_EQ(p.overlapped, ov2);
  EXPECT_EQ(p.bytes, 0u);
  EXPECT_EQ(Rd32(ov2 + Off("OVERLAPPED", "Internal")), K("STATUS_CANCELLED"));
  EXPECT_EQ(client.Line(), "0") << "the client saw the close";
  // Pending accepts are cancelled the same way.
  const uint32_t b = NewSocket(K("SOCK_STREAM")), ov3 = Overlapped();
  EXPECT_EQ(AcceptEx(l, b, Alloc(64), 32, 32, ov3), 0u);
  EXPECT_EQ(W("closesocket", {b}), 0u);
  EXPECT_EQ(Take(port).overlapped, ov3);
  EXPECT_EQ(K32("ReadFile", {a, buf, 16, 0, Overlapped()}), 0u);
  EXPECT_EQ(LastError(), K("ERROR_INVALID_HANDLE"));
  EXPECT_EQ(W("closesocket", {l}), 0u);
  K32("CloseHandle", {event});
}

TEST_F(Wsock32Overlapped, AConnectionTakenBeforeTheAcceptStallsNoSocketCall) {
  uint32_t port = 0;
  const uint32_t l = Listener(port);  // a blocking listener
  const uint32_t a = NewSocket(K("SOCK_STREAM"));
  const std::string where = NameOf(l);
  uint16_t listen_port = 0;
  std::memcpy(&listen_port, test::Unhex(where).data(), 2);
  g_take_first = listen_port;
  const uint32_t out = Alloc(64), ov = Overlapped();
  EXPECT_EQ(AcceptEx(l, a, out, 32, 32, ov), 0u);
  EXPECT_EQ(LastError(), K("ERROR_IO_PENDING"));
  Peer first(Client(where, ""));
  first.Line();
  for (int i = 0; i < 20000 && g_taken < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(g_taken.load(), 0) << "the I/O thread never tried to accept";
  // Any socket call needs the socket mutex the I/O thread holds while it
  // accepts.
  std::promise<uint32_t> made;
  std::thread later([&] { OnGuestThreads(1, [&](int) { made.set_value(NewSocket(K("SOCK_STREAM"))); }); });
  std::future<uint32_t> socket = made.get_future();
  EXPECT_EQ(socket.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a socket call stalled behind an accept with no connection left";
  // The next connection completes the AcceptEx (and frees a stalled one).
  Peer second(Client(where, ""));
  const std::string seen = second.Line();
  const Packet p = Take(port);
  later.join();
  EXPECT_EQ(p.ok, 1u);
  EXPECT_EQ(p.overlapped, ov);
  const uint32_t local = Alloc(4), local_len = Alloc(4), remote = Alloc(4), remote_len = Alloc(4);
  Call("mswsock.dll", "GetAcceptExSockaddrs", {out, 0, 32, 32, local, local_len, remote, remote_len});
  EXPECT_EQ(Wire(Rd32(remote)) + " " + Wire(Rd32(local)), seen);
  close(g_taken);
  for (uint32_t h : {l, a, socket.get()}) EXPECT_EQ(W("closesocket", {h}), 0u);
}

TEST_F(Wsock32Overlapped, AReadWhoseOverlappedWasReleasedEndsUntriedAndUntold) {
  uint32_t port = 0;
  const uint32_t l = Listener(port);
  const uint32_t a = NewSocket(K("SOCK_STREAM"));
  EXPECT_EQ(AcceptEx(l, a, Alloc(64), 32, 32, Overlapped()), 0u);
  Peer client(Client(NameOf(l), "c.recv(1); c.sendall(b'abc'); c.settimeout(20); c.recv(1)\n"));
  client.Line();
  EXPECT_EQ(Take(port).ok, 1u);
  EXPECT_EQ(Port(a, 3, port), port);
  // The first read's OVERLAPPED lives on a page the guest releases while the
  // read waits; the second read's stays.
  const uint32_t page = K32("VirtualAlloc", {0, 0x1000, K("MEM_COMMIT") | K("MEM_RESERVE"), K("PAGE_READWRITE")});
  ASSERT_NE(page, 0u);
  const uint32_t buf1 = Alloc(16), buf2 = Alloc(16), ov2 = Overlapped();
  EXPECT_EQ(K32("ReadFile", {a, buf1, 16, 0, page}), 0u);
  EXPECT_EQ(LastError(), K("ERROR_IO_PENDING"));
  EXPECT_EQ(K32("VirtualFree", {page, 0, K("MEM_RELEASE")}), 1u);
  EXPECT_EQ(K32("ReadFile", {a, buf2, 16, 0, ov2}), 0u);
  EXPECT_EQ(SendStr(a, "g"), 1u);
  const Packet p = Take(port);
  EXPECT_EQ(p.overlapped, ov2) << "no packet names the released OVERLAPPED";
  EXPECT_EQ(p.bytes, 3u) << "the data went to the read that can report it";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(GPtr(buf2)), 3), "abc");
  EXPECT_EQ(Rd8(buf1), 0u);
  EXPECT_EQ(Take(port, 0).error, 258u);
  for (uint32_t h : {l, a}) EXPECT_EQ(W("closesocket", {h}), 0u);
}

using Wsock32OverlappedDeathTest = Wsock32Overlapped;

TEST_F(Wsock32OverlappedDeathTest, UnmodelledRequestsEndTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint32_t port = 0;
  const uint32_t l = Listener(port);
  const uint32_t a = NewSocket(K("SOCK_STREAM"));
  EXPECT_DEATH(AcceptEx(l, a, Alloc(64), 16, 32, Overlapped()),
               "AcceptEx with an address area under 32 bytes is not implemented");
  const uint32_t unbound = NewSocket(K("SOCK_STREAM"));
  EXPECT_DEATH(K32("ReadFile", {unbound, Alloc(4), 4, 0, Overlapped()}),
               "overlapped ReadFile on a socket with no completion port is not implemented");
  // Without an OVERLAPPED, ReadFile is a recv: on a socket that is not
  // connected it fails as recv does.
  EXPECT_EQ(K32("ReadFile", {unbound, Alloc(4), 4, Alloc(4), 0}), 0u);
  EXPECT_EQ(LastError(), K("WSAENOTCONN"));
  for (uint32_t h : {l, a, unbound}) W("closesocket", {h});
}

}  // namespace
}  // namespace talvo
