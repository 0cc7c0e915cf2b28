// wsock32 sockets through the emulated-function rig, against real peers on
// 127.0.0.1 written in Python (bounded loops, ports chosen by the kernel).
// Structures are laid out and constants taken from mingw-w64's headers;
// addresses and ports are packed by Python's struct and inet_aton.
#include <net/if.h>
#include <netinet/in.h>

#include <future>

#include "runtime/wsock32/tests/wsock32_fixture.h"

namespace talvo {
namespace {

using test::Hex;
using test::K;
using test::M;
using test::Off;
using test::Peer;
using test::kPyWire;
using test::Wsock32Test;

// Several host errors share one guest number. EBADF and ENOTSOCK both become WSAENOTSOCK, and
// EPIPE joins ECONNRESET under WSAECONNRESET, which the reset test further down relies on. The
// last two rows, ENOENT and EIO, have no counterpart by name and are expected to give WSAEINVAL.
TEST_F(Wsock32Test, ErrnoNamesMapToTheHeadersWsaNumbers) {
  const std::pair<int, const char*> table[] = {
      {EINTR, "WSAEINTR"},           {EBADF, "WSAENOTSOCK"},         {ENOTSOCK, "WSAENOTSOCK"},
      {EACCES, "WSAEACCES"},         {EFAULT, "WSAEFAULT"},          {ENFILE, "WSAEMFILE"},
      {EMFILE, "WSAEMFILE"},         {EPIPE, "WSAECONNRESET"},       {ECONNRESET, "WSAECONNRESET"},
      {EAGAIN, "WSAEWOULDBLOCK"},    {EWOULDBLOCK, "WSAEWOULDBLOCK"}, {EINPROGRESS, "WSAEINPROGRESS"},
      {EALREADY, "WSAEALREADY"},     {EDESTADDRREQ, "WSAEDESTADDRREQ"}, {EMSGSIZE, "WSAEMSGSIZE"},
      {EPROTOTYPE, "WSAEPROTOTYPE"}, {ENOPROTOOPT, "WSAENOPROTOOPT"}, {EPROTONOSUPPORT, "WSAEPROTONOSUPPORT"},
      {EAFNOSUPPORT, "WSAEAFNOSUPPORT"}, {EADDRINUSE, "WSAEADDRINUSE"}, {EADDRNOTAVAIL, "WSAEADDRNOTAVAIL"},
      {ENETDOWN, "WSAENETDOWN"},     {ENETUNREACH, "WSAENETUNREACH"}, {ENETRESET, "WSAENETRESET"},
      {ECONNABORTED, "WSAECONNABORTED"}, {ENOBUFS, "WSAENOBUFS"},   {EISCONN, "WSAEISCONN"},
      {ENOTCONN, "WSAENOTCONN"},     {ESHUTDOWN, "WSAESHUTDOWN"},    {ETIMEDOUT, "WSAETIMEDOUT"},
      {ECONNREFUSED, "WSAECONNREFUSED"}, {EHOSTDOWN, "WSAEHOSTDOWN"}, {EHOSTUNREACH, "WSAEHOSTUNREACH"},
      {EOPNOTSUPP, "WSAEOPNOTSUPP"}, {ENOENT, "WSAEINVAL"},         {EIO, "WSAEINVAL"},
  };
  // The expected number is looked up by name through K, so the table holds no Winsock numbers of
  // its own.
  for (const auto& [err, name] : table) EXPECT_EQ(hle::WsaError(err), K(name)) << strerror(err) << " -> " << name;
}

TEST_F(Wsock32Test, SocketArgumentsTable) {
  struct Case {
    uint32_t af, type, protocol;
    const char* error;  // null: a socket
  } cases[] = {
      {K("AF_INET"), K("SOCK_STREAM"), 0, nullptr},
      {K("AF_INET"), K("SOCK_STREAM"), K("IPPROTO_TCP"), nullptr},
      {K("AF_INET"), K("SOCK_DGRAM"), K("IPPROTO_UDP"), nullptr},
      {K("AF_INET"), K("SOCK_STREAM"), K("IPPROTO_UDP"), "WSAEPROTONOSUPPORT"},
      {K("AF_INET"), K("SOCK_DGRAM"), K("IPPROTO_TCP"), "WSAEPROTONOSUPPORT"},
      {23, K("SOCK_STREAM"), 0, "WSAEAFNOSUPPORT"},
      {K("AF_INET"), 3, 0, "WSAESOCKTNOSUPPORT"},
  };
  for (const Case& c : cases) {
    // Cleared for each row, so that an error left by the row before can't satisfy the check below.
    SetLastErrorValue(0);
    const uint32_t s = W("socket", {c.af, c.type, c.protocol});
    if (c.error) {
      EXPECT_EQ(s, K("INVALID_SOCKET")) << c.af << " " << c.type << " " << c.protocol;
      EXPECT_EQ(LastError(), K(c.error)) << c.error;
    } else {
      // An assertion rather than an expectation, because closing an invalid handle would only add
      // a second, misleading failure.
      ASSERT_NE(s, K("INVALID_SOCKET")) << c.af << " " << c.type << " " << c.protocol;
      EXPECT_EQ(W("closesocket", {s}), 0u);
    }
  }
}

// The rows run in order on the same tcp and udp sockets, and several need them unbound and
// unconnected. A new row must therefore fail without changing either socket, or the rows after it
// test something else.
TEST_F(Wsock32Test, GuestErrorsTable) {
  const uint32_t tcp = NewSocket(K("SOCK_STREAM")), udp = NewSocket(K("SOCK_DGRAM"));
  // len does several jobs: the name length for getsockname, the option value for setsockopt and
  // the argument of the unknown ioctl. sa is never given a family, which is what the bind row with
  // a full length of 16 depends on.
  const uint32_t buf = Alloc(64), len = Int(16), sa = Alloc(16);
  // No socket is opened between this one's closing and the end of the table, so the stale handle
  // can't come to name a live socket while the rows use it.
  const uint32_t stale = NewSocket(K("SOCK_STREAM"));
  ASSERT_EQ(W("closesocket", {stale}), 0u);
  // An event is a live handle of another kind, so closesocket has to check what a handle refers to
  // and not just whether it exists.
  const uint32_t event = K32("CreateEventA", {0, 1, 0, 0});
  struct Case {
    const char* what;
    const char* fn;
    std::vector<uint32_t> args;
    const char* error;
  } cases[] = {
      {"closesocket twice", "closesocket", {stale}, "WSAENOTSOCK"},
      {"closesocket of an event", "closesocket", {event}, "WSAENOTSOCK"},
      {"bind on a closed socket", "bind", {stale, sa, 16}, "WSAENOTSOCK"},
      {"getsockname unbound", "getsockname", {tcp, sa, len}, "WSAEINVAL"},
      {"listen unbound", "listen", {tcp, 5}, "WSAEINVAL"},
      {"listen on datagrams", "listen", {udp, 5}, "WSAEOPNOTSUPP"},
      {"send with MSG_PEEK", "send", {tcp, buf, 4, K("MSG_PEEK")}, "WSAEOPNOTSUPP"},
      {"recv with flags 4", "recv", {tcp, buf, 4, 4}, "WSAEOPNOTSUPP"},
      {"bind with a short name", "bind", {tcp, sa, 15}, "WSAEFAULT"},
      {"bind of another family", "bind", {tcp, sa, 16}, "WSAEAFNOSUPPORT"},
      {"setsockopt on an unknown level", "setsockopt", {tcp, 7, 1, len, 4}, "WSAEINVAL"},
      {"setsockopt of an unknown option", "setsockopt", {tcp, K("SOL_SOCKET"), 0x1234, len, 4}, "WSAENOPROTOOPT"},
      {"setsockopt of TCP_MAXSEG", "setsockopt", {tcp, K("IPPROTO_TCP"), 2, len, 4}, "WSAENOPROTOOPT"},
      {"setsockopt with length 0", "setsockopt", {tcp, K("SOL_SOCKET"), K("SO_KEEPALIVE"), len, 0}, "WSAEFAULT"},
      {"short SO_LINGER", "setsockopt", {tcp, K("SOL_SOCKET"), K("SO_LINGER"), len, 2}, "WSAEFAULT"},
      {"an unknown ioctl", "ioctlsocket", {tcp, 0x8004667D, len}, "WSAEINVAL"},
      {"select of three null sets", "select", {0, 0, 0, 0, 0}, "WSAEINVAL"},
      {"select of empty sets", "select", {0, FdSet({}), FdSet({}), 0, 0}, "WSAEINVAL"},
      {"select of a closed socket", "select", {0, FdSet({stale}), 0, 0, Timeval(0, 0)}, "WSAENOTSOCK"},
      {"accept with a short length", "accept", {tcp, sa, Int(15)}, "WSAEFAULT"},
  };
  for (const Case& c : cases) {
    SetLastErrorValue(0);
    uint32_t r = 0;
    // W is called with a braced list, whose length is fixed when compiling, so the vector is
    // spelled out by size. A row with no arguments or more than five would match no case, leave r
    // at 0 and fail the check below.
    switch (c.args.size()) {
      case 1: r = W(c.fn, {c.args[0]}); break;
      case 2: r = W(c.fn, {c.args[0], c.args[1]}); break;
      case 3: r = W(c.fn, {c.args[0], c.args[1], c.args[2]}); break;
      case 4: r = W(c.fn, {c.args[0], c.args[1], c.args[2], c.args[3]}); break;
      case 5: r = W(c.fn, {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4]}); break;
    }
    // This also serves the accept row: INVALID_SOCKET and SOCKET_ERROR are the same all-ones value
    // in 32 bits.
    EXPECT_EQ(r, K("SOCKET_ERROR")) << c.what;
    EXPECT_EQ(LastError(), K(c.error)) << c.what;
  }
  // FD_SETSIZE-sized sets are fine, one handle more is not.
  ASSERT_EQ(K("FD_SETSIZE"), 64u);  // the headers' default; the emulation allows up to 1024
  // A guest fd_set is a 4-byte count followed by 4-byte handles, so 1025 entries take 4 + 4 * 1025
  // = 4104 bytes. The whole set is readable memory filled with a valid handle, which leaves the
  // count as the only reason to refuse it.
  const uint32_t big = Alloc(4 + 4 * 1025);
  for (uint32_t i = 0; i < 1025; ++i) Wr32(big + 4 + 4 * i, udp);
  Wr32(big, 1025);
  EXPECT_EQ(W("select", {0, big, 0, 0, Timeval(0, 0)}), K("SOCKET_ERROR"));
  EXPECT_EQ(LastError(), K("WSAEFAULT"));
  // Only the count changes, so the last entry now lies outside the set. The same handle listed
  // 1024 times is reported 1024 times: select counts entries and doesn't merge duplicates.
  Wr32(big, 1024);
  EXPECT_EQ(W("select", {0, 0, big, 0, Timeval(0, 0)}), 1024u) << LastError();  // an unbound UDP socket is writable
  EXPECT_EQ(W("closesocket", {tcp}), 0u);
  EXPECT_EQ(W("closesocket", {udp}), 0u);
  K32("CloseHandle", {event});
}

// The server prints its address, then the accepted client's address, then the total it echoed.
// Each Line call below has to come after the step that makes the server print that line, or it
// would wait for output that can't come yet.
TEST_F(Wsock32Test, TcpClientEchoesWithAPythonServer) {
  Peer server(std::string(kPyWire) +
              "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1); s.settimeout(20)\n"
              "print(wire(s.getsockname()), flush=True)\n"
              "c, a = s.accept(); c.settimeout(20)\n"
              "print(wire(a), flush=True)\n"
              "total = 0\n"
              "for _ in range(10000):\n"
              "    d = c.recv(65536)\n"
              "    if not d: break\n"
              "    c.sendall(d); total += len(d)\n"
              "print(total, flush=True)\n");
  const std::string server_wire = server.Line();
  // A wire address is a 2-byte port and a 4-byte host address, so 6 bytes or 12 hex digits.
  ASSERT_EQ(server_wire.size(), 12u);
  const uint32_t s = NewSocket(K("SOCK_STREAM"));
  const uint32_t one = Int(1);
  EXPECT_EQ(W("setsockopt", {s, K("IPPROTO_TCP"), K("TCP_NODELAY"), one, 4}), 0u);
  ASSERT_EQ(W("connect", {s, Sockaddr(server_wire), 16}), 0u) << LastError();
  EXPECT_EQ(server.Line(), NameOf(s)) << "getsockname as the server saw the client";
  EXPECT_EQ(NameOf(s, "getpeername"), server_wire);
  size_t sent = 0;
  // 70000 is more than the 65536 bytes the server takes in one recv, so the last echo comes back
  // in pieces and RecvAll has to join them.
  for (size_t n : {1, 64, 1000, 70000}) {
    const std::string data = Pattern(n, int(n));
    ASSERT_EQ(SendStr(s, data), n) << LastError();
    EXPECT_EQ(RecvAll(s, uint32_t(n)), data) << n;
    sent += n;
  }
  // FIONREAD counts what waits, MSG_PEEK leaves it waiting.
  ASSERT_EQ(SendStr(s, "peek"), 4u);
  const uint32_t count = Alloc(4), buf = Alloc(8);
  // The echo needs a moment to come back, and a stream may deliver it in parts. Polling until all
  // 4 bytes wait, for about 5 seconds at most, keeps the receives below from seeing fewer.
  for (int i = 0; i < 1000 && Rd32(count) < 4; ++i) {
    ASSERT_EQ(W("ioctlsocket", {s, K("FIONREAD"), count}), 0u);
    if (Rd32(count) < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Rd32(count), 4u);
  EXPECT_EQ(W("recv", {s, buf, 8, K("MSG_PEEK")}), 4u);
  // Had the peek consumed the bytes, this receive would find nothing and block.
  EXPECT_EQ(W("recv", {s, buf, 8, 0}), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(GPtr(buf)), 4), "peek");
  EXPECT_EQ(W("closesocket", {s}), 0u);
  // The server prints its total only when it reads the end of the stream, so the socket is closed
  // first. The sum is 1 + 64 + 1000 + 70000 = 71065, plus 4 for the peek, so 71069.
  EXPECT_EQ(server.Line(), std::to_string(sent + 4));
}

TEST_F(Wsock32Test, TcpServerEchoesToAPythonClient) {
  const uint32_t l = BoundLoopback(K("SOCK_STREAM"));
  ASSERT_EQ(W("listen", {l, 4}), 0u) << LastError();
  const std::string where = NameOf(l);
  Peer client(std::string(kPyWire) +
              "w = bytes.fromhex('" + where + "')\n"
              "port = struct.unpack('>H', w[:2])[0]; host = socket.inet_ntoa(w[2:])\n"
              "c = socket.create_connection((host, port), timeout=20)\n"
              "print(wire(c.getsockname()), flush=True)\n"
              "data = bytes((i * 7 + 3) & 255 for i in range(5000))\n"
              "c.sendall(data); c.shutdown(socket.SHUT_WR)\n"
              "got = b''\n"
              "for _ in range(10000):\n"
              "    d = c.recv(65536)\n"
              "    if not d: break\n"
              "    got += d\n"
              "print('echo ok' if got == data else 'echo differs %d' % len(got), flush=True)\n");
  // accept reads the room available from peer_len and writes back the size of the address, so it
  // has to hold 16 before the call.
  const uint32_t peer = Alloc(16), peer_len = Int(16);
  const uint32_t a = W("accept", {l, peer, peer_len});
  ASSERT_NE(a, K("INVALID_SOCKET")) << LastError();
  EXPECT_EQ(Wire(peer), client.Line()) << "accept's peer address as the client saw itself";
  EXPECT_EQ(Rd32(peer_len), 16u);
  // The client sends 5000 bytes, so a buffer of 1500 takes at least four rounds of the loop.
  const uint32_t buf = Alloc(1500);
  for (int i = 0; i < 10000; ++i) {
    const uint32_t n = W("recv", {a, buf, 1500, 0});
    ASSERT_NE(n, K("SOCKET_ERROR")) << LastError();
    // The client has shut down only its sending side. It still reads, so everything echoed up to
    // here reaches it.
    if (n == 0) break;  // the client's half-close
    ASSERT_EQ(W("send", {a, buf, n, 0}), n) << LastError();
  }
  // The client reads until the end of the stream before it compares, so its verdict comes only
  // after this close.
  EXPECT_EQ(W("closesocket", {a}), 0u);
  EXPECT_EQ(client.Line(), "echo ok");
  EXPECT_EQ(W("closesocket", {l}), 0u);
}

TEST_F(Wsock32Test, DatagramsKeepTheirBoundariesAndSources) {
  const uint32_t u = BoundLoopback(K("SOCK_DGRAM"));
  const std::string where = NameOf(u);
  Peer peer(std::string(kPyWire) +
            "w = bytes.fromhex('" + where + "')\n"
            "dest = (socket.inet_ntoa(w[2:]), struct.unpack('>H', w[:2])[0])\n"
            "p = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); p.bind(('127.0.0.1', 0)); p.settimeout(20)\n"
            "print(wire(p.getsockname()), flush=True)\n"
            "p.sendto(bytes(range(200)), dest); p.sendto(b'fifty' * 10, dest)\n"
            "d, a = p.recvfrom(1000)\n"
            "print(d.hex(), wire(a), flush=True)\n");
  const std::string peer_wire = peer.Line();
  const uint32_t buf = Alloc(100), from = Alloc(16), from_len = Int(16);
  // The first datagram has 200 bytes and the buffer 100. The call fails, yet the sender's address
  // is still filled in, and the rest of the datagram is dropped: the next receive starts at the
  // second one, 5 * 10 = 50 bytes.
  EXPECT_EQ(W("recvfrom", {u, buf, 100, 0, from, from_len}), K("SOCKET_ERROR"));
  EXPECT_EQ(LastError(), K("WSAEMSGSIZE"));
  EXPECT_EQ(Wire(from), peer_wire);
  // Wiped so that the second address check can't pass on what the first call wrote.
  std::memset(GPtr(from), 0, 16);
  EXPECT_EQ(W("recvfrom", {u, buf, 100, 0, from, from_len}), 50u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(GPtr(buf)), 5), "fifty");
  EXPECT_EQ(Wire(from), peer_wire);
  // The destination is the address recvfrom just stored, so the reply also shows that a received
  // name can be used as it stands.
  EXPECT_EQ(W("sendto", {u, Str("reply"), 5, 0, from, 16}), 5u) << LastError();
  EXPECT_EQ(peer.Line(), Hex(reinterpret_cast<const uint8_t*>("reply"), 5) + " " + where);
  EXPECT_EQ(W("closesocket", {u}), 0u);
}

// Nothing here calls accept on l. The kernel completes the handshake for a listening socket by
// itself, so s still becomes connected.
TEST_F(Wsock32Test, NonBlockingConnectIsCollectedBySelect) {
  const uint32_t l = BoundLoopback(K("SOCK_STREAM"));
  ASSERT_EQ(W("listen", {l, 4}), 0u);
  const uint32_t s = NewSocket(K("SOCK_STREAM"));
  ASSERT_EQ(W("ioctlsocket", {s, K("FIONBIO"), Int(1)}), 0u);
  // Nothing waits yet: a non-blocking receive would block.
  const uint32_t r = W("connect", {s, Sockaddr(NameOf(l)), 16});
  // A connect over loopback may finish at once or be left pending. Both are allowed, and in either
  // case s is connected once this block is done.
  if (r == K("SOCKET_ERROR")) {
    EXPECT_EQ(LastError(), K("WSAEWOULDBLOCK"));
    const uint32_t wr = FdSet({s}), ex = FdSet({s});
    // A finished connect shows up as writable. select rewrites its sets to hold just the ready
    // handles, so wr keeps s and ex comes back empty.
    EXPECT_EQ(W("select", {0, 0, wr, ex, Timeval(20, 0)}), 1u);
    EXPECT_EQ(Rd32(wr), 1u);
    EXPECT_EQ(Rd32(wr + 4), s);
    EXPECT_EQ(Rd32(ex), 0u);
  }
  EXPECT_EQ(W("recv", {s, Alloc(4), 4, 0}), K("SOCKET_ERROR"));
  EXPECT_EQ(LastError(), K("WSAEWOULDBLOCK"));
  // A port nobody listens on: refused at once or through the except set.
  const uint32_t gone = BoundLoopback(K("SOCK_STREAM"));
  const std::string gone_wire = NameOf(gone);
  // Binding made the kernel pick a free port. Closing the socket leaves a known address with no
  // listener behind it.
  ASSERT_EQ(W("closesocket", {gone}), 0u);
  const uint32_t t = NewSocket(K("SOCK_STREAM"));
  ASSERT_EQ(W("ioctlsocket", {t, K("FIONBIO"), Int(1)}), 0u);
  const uint32_t r2 = W("connect", {t, Sockaddr(gone_wire), 16});
  ASSERT_EQ(r2, K("SOCKET_ERROR"));
  if (LastError() == K("WSAEWOULDBLOCK")) {
    // The sets are built anew in each round because select overwrites them.
    for (int round = 0; round < 2; ++round) {
      // The failure is recorded: the second select returns at once as well.
      const uint32_t wr = FdSet({t}), ex = FdSet({t, t});
      // t stands twice in ex and counts twice, hence 2. The second round passes a null time-out,
      // which waits without limit, so it returns only if the failed connect is still reported
      // after the first select has seen it.
      EXPECT_EQ(W("select", {0, 0, wr, ex, round ? 0 : Timeval(20, 0)}), 2u) << round;
      EXPECT_EQ(Rd32(wr), 0u);
      EXPECT_EQ(Rd32(ex), 2u);
    }
  } else {
    EXPECT_EQ(LastError(), K("WSAECONNREFUSED"));
  }
  for (uint32_t h : {l, s, t}) EXPECT_EQ(W("closesocket", {h}), 0u);
}

// A host receive that times out fails with EAGAIN, which the errno table turns into
// WSAEWOULDBLOCK. recv therefore has to treat a time-out on a blocking socket as a case of its
// own. The guest gives the time as a 4-byte count of milliseconds, here 200.
TEST_F(Wsock32Test, ReceiveTimeOutIsWsaeTimedOut) {
  const uint32_t u = BoundLoopback(K("SOCK_DGRAM"));
  ASSERT_EQ(W("setsockopt", {u, K("SOL_SOCKET"), K("SO_RCVTIMEO"), Int(200), 4}), 0u);
  EXPECT_EQ(W("recv", {u, Alloc(8), 8, 0}), K("SOCKET_ERROR"));
  EXPECT_EQ(LastError(), K("WSAETIMEDOUT"));
  // select with a time-out and nothing to read reports nothing.
  const uint32_t rd = FdSet({u});
  EXPECT_EQ(W("select", {0, rd, 0, 0, Timeval(0, 1000)}), 0u);
  EXPECT_EQ(Rd32(rd), 0u);
  EXPECT_EQ(W("closesocket", {u}), 0u);
}

TEST_F(Wsock32Test, OneByteReuseAddressLetsTwoListenersShareAPort) {
  // Two listeners on one port need both host reuse options.
  const uint32_t a = NewSocket(K("SOCK_STREAM")), b = NewSocket(K("SOCK_STREAM")), c = NewSocket(K("SOCK_STREAM"));
  const uint32_t one = Alloc(1);
  Wr8(one, 1);
  // The option has to be set on both sockets before they bind. Its value is a single byte with
  // length 1, which must be accepted just like a 4-byte one.
  for (uint32_t s : {a, b}) EXPECT_EQ(W("setsockopt", {s, K("SOL_SOCKET"), K("SO_REUSEADDR"), one, 1}), 0u);
  // Port 0 lets the kernel choose, and the name read back from a tells b and c which port to ask
  // for.
  ASSERT_EQ(W("bind", {a, Loopback(0), 16}), 0u);
  ASSERT_EQ(W("listen", {a, 1}), 0u);
  const uint32_t where = Sockaddr(NameOf(a));
  EXPECT_EQ(W("bind", {b, where, 16}), 0u) << LastError();
  EXPECT_EQ(W("listen", {b, 1}), 0u) << LastError();
  // c never asked for reuse, so it is refused although the two sockets already on the port did.
  EXPECT_EQ(W("bind", {c, where, 16}), K("SOCKET_ERROR"));
  EXPECT_EQ(LastError(), K("WSAEADDRINUSE"));
  // The other options the table knows are accepted.
  const uint32_t lin = Alloc(M("size_linger"));
  Wr16(lin + Off("linger", "l_onoff"), 1);
  Wr16(lin + Off("linger", "l_linger"), 2);
  EXPECT_EQ(W("setsockopt", {c, K("SOL_SOCKET"), K("SO_LINGER"), lin, M("size_linger")}), 0u);
  // One value does for all of them: 4096 is a nonzero flag for the switches, a size for the
  // buffers and a time for the time-out. c is still usable here, since a failed bind leaves it
  // open.
  for (const char* opt : {"SO_DONTLINGER", "SO_KEEPALIVE", "SO_DONTROUTE", "SO_BROADCAST", "SO_OOBINLINE",
                          "SO_SNDBUF", "SO_RCVBUF", "SO_SNDTIMEO", "SO_UPDATE_ACCEPT_CONTEXT"})
    EXPECT_EQ(W("setsockopt", {c, K("SOL_SOCKET"), K(opt), Int(4096), 4}), 0u) << opt << " " << LastError();
  for (uint32_t s : {a, b, c}) EXPECT_EQ(W("closesocket", {s}), 0u);
}

TEST_F(Wsock32Test, BadGuestBuffersAreWsaeFault) {
  const uint32_t u = BoundLoopback(K("SOCK_DGRAM"));
  // Three pages with the middle one decommitted: the ends are fine, the
  // middle is not.
  const uint32_t base = K32("VirtualAlloc", {0, 0x3000, 0x1000 | 0x2000, 4});
  ASSERT_NE(base, 0u);
  ASSERT_EQ(K32("VirtualFree", {base + 0x1000, 0x1000, 0x4000}), 1u);
  // The count sits at offset 0xFF8 and the first handle at 0xFFC, so the second entry would start
  // at 0x1000, inside the hole. Reading the count alone succeeds, and the fault shows only when
  // the size it implies is checked.
  const uint32_t set = base + 0x1000 - 8;  // count and one handle, then the hole
  Wr32(set, 3);
  Wr32(set + 4, u);
  // The hole rows run from 0xF00 to 0x2100, so both ends lie on good pages and a check of just the
  // first and last byte would miss the gap. In the wrapping rows 0xFFFFF000 + 0x2000 comes to
  // 0x1000 in 32 bits, an end below the start.
  struct Case {
    const char* what;
    const char* fn;
    uint32_t buf, len;
  } cases[] = {
      {"recv across the hole", "recv", base + 0xF00, 0x1200},
      {"send across the hole", "send", base + 0xF00, 0x1200},
      {"recv wrapping past 4 GiB", "recv", 0xFFFFF000u, 0x2000},
      {"send wrapping past 4 GiB", "send", 0xFFFFF000u, 0x2000},
      {"recv below 64 KiB", "recv", 0x100, 4},
  };
  for (const Case& c : cases) {
    SetLastErrorValue(0);
    // Nothing is ever sent to u, so a recv that waited for data before checking its buffer would
    // hang here.
    EXPECT_EQ(W(c.fn, {u, c.buf, c.len, 0}), K("SOCKET_ERROR")) << c.what;
    EXPECT_EQ(LastError(), K("WSAEFAULT")) << c.what;
  }
  SetLastErrorValue(0);
  EXPECT_EQ(W("select", {0, set, 0, 0, Timeval(0, 0)}), K("SOCKET_ERROR"));
  EXPECT_EQ(LastError(), K("WSAEFAULT"));
  // The payload is good, so the fault has to come from the address: 16 bytes from 0xFFFFFFF8 run
  // past the top of the 32-bit space.
  EXPECT_EQ(W("sendto", {u, base, 4, 0, 0xFFFFFFF8u, 16}), K("SOCKET_ERROR"));
  EXPECT_EQ(LastError(), K("WSAEFAULT"));
  // The ends of the block are usable.
  EXPECT_EQ(W("ioctlsocket", {u, K("FIONREAD"), base + 0x2000}), 0u);
  EXPECT_EQ(W("closesocket", {u}), 0u);
  K32("VirtualFree", {base, 0, 0x8000});
}

TEST_F(Wsock32Test, PeerThatHalfClosesSendsGarbageAndResetsEndsNothing) {
  Peer server(std::string(kPyWire) +
              "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1); s.settimeout(20)\n"
              "print(wire(s.getsockname()), flush=True)\n"
              "c, a = s.accept(); c.settimeout(20)\n"
              "c.sendall(bytes(range(256)) * 3); c.shutdown(socket.SHUT_WR)\n"
              "got = b''\n"
              "while len(got) < 5:\n"
              "    d = c.recv(100)\n"
              "    if not d: break\n"
              "    got += d\n"
              "c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0)); c.close()\n"
              "print(got.decode(), flush=True)\n");
  const uint32_t s = NewSocket(K("SOCK_STREAM"));
  ASSERT_EQ(W("connect", {s, Sockaddr(server.Line()), 16}), 0u) << LastError();
  // The server sends 256 * 3 = 768 bytes before it shuts down its sending side.
  std::string garbage = RecvAll(s, 768);
  EXPECT_EQ(garbage.size(), 768u);
  EXPECT_EQ(W("recv", {s, Alloc(16), 16, 0}), 0u) << "the half-close reads as the end";
  ASSERT_EQ(SendStr(s, "after"), 5u) << "sending still works after the peer's half-close";
  // The server closes with a linger time of 0, which resets the connection, and prints this line
  // afterwards. Once it has been read, the reset is under way.
  EXPECT_EQ(server.Line(), "after");
  // The peer reset the connection: every later call fails, none ends the
  // process (no SIGPIPE).
  uint32_t last = 0;
  // A send may still succeed until the reset is noticed, so the loop tries for about a second at
  // most and stops at the first failure.
  for (int i = 0; i < 200 && last != K("SOCKET_ERROR"); ++i) {
    last = SendStr(s, Pattern(1000, i));
    if (last != K("SOCKET_ERROR")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(last, K("SOCKET_ERROR"));
  // The host may report EPIPE or ECONNRESET here, and both map to this number.
  EXPECT_EQ(LastError(), K("WSAECONNRESET"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SendStr(s, "more"), K("SOCKET_ERROR"));
    EXPECT_TRUE(LastError() == K("WSAECONNRESET") || LastError() == K("WSAENOTCONN")) << LastError();
  }
  EXPECT_EQ(W("closesocket", {s}), 0u);
}

TEST_F(Wsock32Test, ClosingWakesCallsBlockedOnTheSocket) {
  // A recv blocked on a quiet connection and an accept blocked on a quiet
  // listener both return when another thread closes their socket.
  Peer server(std::string(kPyWire) +
              "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1); s.settimeout(20)\n"
              "print(wire(s.getsockname()), flush=True)\n"
              "c, a = s.accept(); c.settimeout(20)\n"
              "try:\n"
              "    print(len(c.recv(10)), flush=True)\n"
              "except OSError as e:\n"
              "    print('error', flush=True)\n");
  const uint32_t s = NewSocket(K("SOCK_STREAM"));
  ASSERT_EQ(W("connect", {s, Sockaddr(server.Line()), 16}), 0u) << LastError();
  const uint32_t l = BoundLoopback(K("SOCK_STREAM"));
  ASSERT_EQ(W("listen", {l, 1}), 0u);
  std::atomic<int> inside{0};
  uint32_t results[2] = {0, 0}, errors[2] = {0, 0};
  std::promise<void> done;
  std::thread closer([&] {
    // The last error belongs to the thread that made the call, so each guest thread stores its own
    // right after its call returns.
    OnGuestThreads(2, [&](int i) {
      inside++;
      results[i] = i == 0 ? W("recv", {s, Alloc(16), 16, 0}) : W("accept", {l, 0, 0});
      errors[i] = LastError();
    });
    done.set_value();
  });
  while (inside.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // inside is raised just before each call, so a count of 2 shows only that the threads have got
  // that far, not that they are blocked yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let both block
  EXPECT_EQ(W("closesocket", {s}), 0u);
  // The listener goes through CloseHandle and the connection through closesocket, so both ways of
  // closing have to wake a blocked call.
  EXPECT_EQ(K32("CloseHandle", {l}), 1u);
  // A plain join would hang the whole test program if a call never woke. The thread is detached on
  // that path because destroying a joinable std::thread ends the process.
  if (done.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "a call blocked on a closed socket never returned";
    closer.detach();
    return;
  }
  // results and errors are written by the guest threads and may be read only after this join.
  closer.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i], K("SOCKET_ERROR")) << i;
    EXPECT_EQ(errors[i], K("WSAEINTR")) << i;
  }
  EXPECT_EQ(server.Line(), "0") << "the peer saw an orderly close";
  // A call blocked during the close sees WSAEINTR, whereas one made afterwards finds no socket
  // behind the handle.
  EXPECT_EQ(W("recv", {s, Alloc(4), 4, 0}), K("SOCKET_ERROR"));
  EXPECT_EQ(LastError(), K("WSAENOTSOCK"));
}

// ---- LAN discovery: the pure parts on synthetic interface lists.

struct FakeIf {
  const char* name;
  unsigned flags;
  const char* addr;       // null: none
  const char* broadcast;  // null: none
  // For such an entry only the address family is filled in. The texts are not parsed and matter
  // only by not being null.
  bool inet6 = false;
};

TEST(LanDiscovery, RecognisesOnlyTheLimitedBroadcastOnPort6112) {
  EXPECT_TRUE(hle::IsLanDiscovery(0xFFFFFFFFu, htons(6112)));
  // 6112 is 0x17E0, and with its bytes swapped 0xE017, which is 57367. The port is compared in
  // network order, so the plain 6112 in the last check is refused.
  EXPECT_EQ(htons(6112), 57367);
  EXPECT_FALSE(hle::IsLanDiscovery(0xFFFFFFFFu, htons(6113)));
  EXPECT_FALSE(hle::IsLanDiscovery(inet_addr("10.0.0.255"), htons(6112)));
  EXPECT_FALSE(hle::IsLanDiscovery(0xFFFFFFFFu, 6112));
}

// The rows between the first eth0 and eth1 are each unfit in some way, such as a missing flag,
// another family or an unusable broadcast address. eth2 is fit but repeats the broadcast of eth0,
// so two targets remain, in list order.
TEST(LanDiscovery, TargetsAreDistinctBroadcastsOfUsableInterfaces) {
  const unsigned ok = IFF_UP | IFF_RUNNING | IFF_BROADCAST;
  const FakeIf list[] = {
      {"lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, "127.0.0.1", nullptr},
      {"eth0", ok, "192.168.1.10", "192.168.1.255"},
      {"eth0", ok, "fe80::1", "ff02::1", true},
      {"down", IFF_BROADCAST, "10.9.0.1", "10.9.0.255"},
      {"norun", IFF_UP | IFF_BROADCAST, "10.8.0.1", "10.8.0.255"},
      {"ppp0", ok | IFF_POINTOPOINT, "10.7.0.1", "10.7.0.255"},
      {"nobcast", IFF_UP | IFF_RUNNING, "10.6.0.1", "10.6.0.255"},
      {"zero", ok, "10.5.0.1", "0.0.0.0"},
      {"ones", ok, "10.4.0.1", "255.255.255.255"},
      {"missing", ok, "10.3.0.1", nullptr},
      {"eth1", ok, "10.0.0.2", "10.0.0.255"},
      {"eth2", ok, "192.168.1.11", "192.168.1.255"},
  };
  const size_t n = sizeof list / sizeof list[0];
  std::vector<ifaddrs> ifs(n);
  // Interface i uses slots 2 * i for its address and 2 * i + 1 for its broadcast. Both vectors get
  // their full size up front because the list keeps pointers into them, which growing would
  // invalidate.
  std::vector<sockaddr_storage> store(2 * n);
  for (size_t i = 0; i < n; ++i) {
    ifaddrs& f = ifs[i];
    f = {};
    f.ifa_next = i + 1 < n ? &ifs[i + 1] : nullptr;
    f.ifa_name = const_cast<char*>(list[i].name);
    f.ifa_flags = list[i].flags;
    for (int k = 0; k < 2; ++k) {
      const char* text = k ? list[i].broadcast : list[i].addr;
      // The pointer stays null from the reset above, as it does for an interface without that
      // address.
      if (!text) continue;
      sockaddr_storage& ss = store[2 * i + size_t(k)];
      if (list[i].inet6) {
        ss.ss_family = AF_INET6;
      } else {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = inet_addr(text);
      }
      (k ? f.ifa_broadaddr : f.ifa_addr) = reinterpret_cast<sockaddr*>(&ss);
    }
  }
  const std::vector<uint32_t> targets = hle::LanBroadcastTargets(ifs.data());
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], inet_addr("192.168.1.255"));
  EXPECT_EQ(targets[1], inet_addr("10.0.0.255"));
  EXPECT_TRUE(hle::LanBroadcastTargets(nullptr).empty());
}

// Every target is tried whatever the others return, and one success is enough for the whole call
// to succeed. With no targets, a single send goes to the limited broadcast.
TEST(LanDiscovery, FanOutResultTable) {
  struct Case {
    const char* what;
    std::vector<uint32_t> targets;
    std::vector<int> errnos;  // per call: 0 sends, else fails with it
    ssize_t result;
    int result_errno;
    std::vector<uint32_t> sent_to;
  } cases[] = {
      {"one of two fails", {1, 2}, {ENETUNREACH, 0}, 100, 0, {1, 2}},
      {"all fail: the first errno", {1, 2, 3}, {ENETUNREACH, EACCES, EPERM}, -1, ENETUNREACH, {1, 2, 3}},
      {"no target: the limited broadcast", {}, {0}, 100, 0, {0xFFFFFFFFu}},
      {"no target and refused", {}, {EADDRNOTAVAIL}, -1, EADDRNOTAVAIL, {0xFFFFFFFFu}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> sent;
    errno = 0;
    const ssize_t r = hle::SendLanBroadcast(c.targets, 100, [&](uint32_t t) -> ssize_t {
      // The number of sends so far picks the entry, so a row needs one errno for each call it
      // expects.
      const int e = c.errnos[sent.size()];
      sent.push_back(t);
      if (e) {
        errno = e;
        return -1;
      }
      return 100;
    });
    EXPECT_EQ(r, c.result) << c.what;
    // In the row where all fail, the later sends leave EACCES and then EPERM in errno. Getting
    // ENETUNREACH back means that the first error was kept and restored at the end.
    if (c.result < 0) EXPECT_EQ(errno, c.result_errno) << c.what;
    EXPECT_EQ(sent, c.sent_to) << c.what;
  }
}

}  // namespace
}  // namespace talvo
