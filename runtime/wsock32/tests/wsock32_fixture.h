// The socket tests' fixture: guest calls of wsock32 by ordinal, mingw-w64's
// constants and layouts, and Python peers run in the background.
#pragma once

#include <arpa/inet.h>
#include <errno.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "runtime/core/tests/mingw_table.h"
#include "runtime/kernel32/tests/win32_rig.h"
#include "runtime/wsock32/socket.h"

namespace talvo::test {


// name -> value from the assembly of wsock32_layout.c.
inline const std::map<std::string, uint32_t>& Mingw() {
  static const std::map<std::string, uint32_t> table = ReadMingwTable(TALVO_WSOCK32_LAYOUT_S);
  return table;
}
inline uint32_t M(const std::string& name) {
  auto it = Mingw().find(name);
  if (it == Mingw().end()) {
    ADD_FAILURE() << name << " is not in the mingw table";
    return 0;
  }
  return it->second;
}
inline uint32_t K(const std::string& name) { return M("k_" + name); }
inline uint32_t Off(const std::string& type, const std::string& field) { return M("off_" + type + "__" + field); }

// wsock32's functions by the ordinals the game imports them by.
inline const std::map<std::string, const char*> kOrdinal = {
    {"accept", "#1"},      {"bind", "#2"},         {"closesocket", "#3"}, {"connect", "#4"},
    {"getpeername", "#5"}, {"getsockname", "#6"},  {"ioctlsocket", "#12"}, {"listen", "#13"},
    {"recv", "#16"},       {"recvfrom", "#17"},    {"select", "#18"},     {"send", "#19"},
    {"sendto", "#20"},     {"setsockopt", "#21"},  {"socket", "#23"},
};

inline std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string Unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

// A Python program run in the background; its standard output is read line
// by line. The destructor waits for it to end.
class Peer {
 public:
  explicit Peer(const std::string& program) {
    std::string quoted = "'";
    for (char ch : program) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    pipe_ = popen(("exec /usr/bin/python3 -c " + quoted + "'").c_str(), "r");
  }
  ~Peer() {
    if (pipe_) pclose(pipe_);
  }
  std::string Line() {
    char buf[8192];
    if (!pipe_ || !fgets(buf, sizeof buf, pipe_)) return "";
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

 private:
  FILE* pipe_ = nullptr;
};

// Python's own view of an IPv4 endpoint as the 6 bytes a sockaddr_in holds
// after its family: the port in network order, then the address.
inline const char* kPyWire =
    "import socket,struct,sys\n"
    "def wire(a): return (struct.pack('>H', a[1]) + socket.inet_aton(a[0])).hex()\n";

class Wsock32Test : public Win32Rig {
 protected:
  // Every call but WSAStartup needs it first (WSANOTINITIALISED).
  void SetUp() override {
    Win32Rig::SetUp();
    ASSERT_EQ(Call("wsock32.dll", "#115", {0x0101, Alloc(400)}), 0u);
  }
  static uint32_t W(const std::string& name, std::initializer_list<uint32_t> args) {
    return Call("wsock32.dll", kOrdinal.at(name), args);
  }
  // A guest sockaddr_in at the header's offsets from the 6 wire bytes.
  static uint32_t Sockaddr(const std::string& wire_hex) {
    const uint32_t a = Alloc(M("size_sockaddr_in"));
    const std::string w = Unhex(wire_hex);
    Wr16(a + Off("sockaddr_in", "sin_family"), uint16_t(K("AF_INET")));
    std::memcpy(GPtr(a + Off("sockaddr_in", "sin_port")), w.data(), 2);
    std::memcpy(GPtr(a + Off("sockaddr_in", "sin_addr")), w.data() + 2, 4);
    return a;
  }
  // 127.0.0.1 with a port, packed by Python.
  static uint32_t Loopback(int port) {
    return Sockaddr(PythonOutput(std::string(kPyWire) + "print(wire(('127.0.0.1', " + std::to_string(port) +
                                       ")), end='')"));
  }
  static std::string Wire(uint32_t sockaddr) {
    uint8_t w[6];
    std::memcpy(w, GPtr(sockaddr + Off("sockaddr_in", "sin_port")), 2);
    std::memcpy(w + 2, GPtr(sockaddr + Off("sockaddr_in", "sin_addr")), 4);
    return Hex(w, 6);
  }
  static uint32_t NewSocket(uint32_t type) {
    const uint32_t s = W("socket", {K("AF_INET"), type, 0});
    EXPECT_NE(s, K("INVALID_SOCKET"));
    return s;
  }
  // A socket's own address as wire bytes (getsockname).
  static std::string NameOf(uint32_t s, const char* fn = "getsockname") {
    const uint32_t a = Alloc(16), len = Alloc(4);
    Wr32(len, 16);
    EXPECT_EQ(W(fn, {s, a, len}), 0u) << LastError();
    EXPECT_EQ(Rd32(len), 16u);
    EXPECT_EQ(Rd16(a + Off("sockaddr_in", "sin_family")), K("AF_INET"));
    return Wire(a);
  }
  static uint32_t BoundLoopback(uint32_t type) {
    const uint32_t s = NewSocket(type);
    EXPECT_EQ(W("bind", {s, Loopback(0), 16}), 0u) << LastError();
    return s;
  }
  // Receives exactly n bytes (or until the stream ends) into guest memory.
  static std::string RecvAll(uint32_t s, uint32_t n) {
    const uint32_t buf = Alloc(n ? n : 1);
    std::string got;
    while (got.size() < n) {
      const uint32_t r = W("recv", {s, buf, n - uint32_t(got.size()), 0});
      if (r == 0 || r == 0xFFFFFFFFu) break;
      got.append(reinterpret_cast<char*>(GPtr(buf)), r);
    }
    return got;
  }
  static uint32_t SendStr(uint32_t s, const std::string& data) {
    return W("send", {s, Str(data), uint32_t(data.size()), 0});
  }
  static uint32_t Int(uint32_t v) {
    const uint32_t a = Alloc(4);
    Wr32(a, v);
    return a;
  }
  static uint32_t FdSet(std::initializer_list<uint32_t> handles) {
    const uint32_t set = Alloc(4 + 4 * uint32_t(handles.size()));
    uint32_t n = 0;
    for (uint32_t h : handles) Wr32(set + Off("fd_set", "fd_array") + 4 * n++, h);
    Wr32(set + Off("fd_set", "fd_count"), n);
    return set;
  }
  static uint32_t Timeval(int32_t sec, int32_t usec) {
    const uint32_t t = Alloc(M("size_timeval"));
    Wr32(t + Off("timeval", "tv_sec"), uint32_t(sec));
    Wr32(t + Off("timeval", "tv_usec"), uint32_t(usec));
    return t;
  }
  static std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + size_t(seed) * 7 + (i >> 8)) & 0xFF);
    return s;
  }
};

}  // namespace talvo::test
