/* skt_udp.exe: a datagram exchange. "a" binds 127.0.0.1 (port to standard
 * error), waits in select, meets a datagram too large for its buffer, then
 * answers the next one at its source. "b <port>" sends both and checks the
 * answer. */
#include "skt_guest.h"

/* Plays one side of a datagram exchange, picked by the first program argument. Side a has to bind
   and report its port before side b can be given it. Side b sends 200 bytes and then 50; side a,
   reading into 100, overflows on the first and returns the second inverted. Side b checks that
   answer and sends "bye", which side a waits for before it closes. */
static int side_a(void) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  struct sockaddr_in a = skt_loopback(0);
  w32_kv("bind", bind(s, (struct sockaddr *)&a, sizeof a));
  skt_err_kv("port", skt_port_of(s));
  fd_set r;
  r.fd_count = 1;
  r.fd_array[0] = s;
  struct timeval tv = {30, 0};
  w32_kv("select", select(0, &r, 0, 0, &tv));
  char buf[100];
  struct sockaddr_in from;
  int len = sizeof from;
  /* 200 bytes do not fit in 100, so Winsock fails the call with WSAEMSGSIZE and drops the rest of
     the datagram. The next recvfrom therefore starts at the small one. */
  w32_kv("large", recvfrom(s, buf, sizeof buf, 0, (struct sockaddr *)&from, &len));
  w32_kv("error", (long)WSAGetLastError());
  /* recvfrom overwrites len with the address size, so it is set again before each call. */
  len = sizeof from;
  int n = recvfrom(s, buf, sizeof buf, 0, (struct sockaddr *)&from, &len);
  w32_kv("small", n);
  w32_kv("from loopback", skt_is_loopback(&from));
  int same = n == 50;
  for (int i = 0; i < n; i++) same &= (unsigned char)buf[i] == skt_pattern((unsigned)i, 2);
  w32_kv("bytes ok", same);
  /* Inverting proves that side a made the answer: the first byte, 14 (0x0E), goes back as 0xF1. */
  for (int i = 0; i < n; i++) buf[i] = (char)~buf[i];
  w32_kv("answer", sendto(s, buf, n, 0, (struct sockaddr *)&from, sizeof from));
  len = sizeof from;
  n = recvfrom(s, buf, sizeof buf, 0, (struct sockaddr *)&from, &len);
  w32_kv("bye", n == 3 && buf[0] == 'b' && buf[1] == 'y' && buf[2] == 'e');
  w32_kv("close", closesocket(s));
  return 0;
}

static int side_b(unsigned port) {
  /* Never bound explicitly: the first sendto gives the socket a local port, which side a answers
     to. */
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to = skt_loopback((unsigned short)port);
  char big[200], small[50], buf[100];
  for (int i = 0; i < 200; i++) big[i] = (char)skt_pattern((unsigned)i, 1);
  for (int i = 0; i < 50; i++) small[i] = (char)skt_pattern((unsigned)i, 2);
  w32_kv("sent large", sendto(s, big, sizeof big, 0, (struct sockaddr *)&to, sizeof to));
  w32_kv("sent small", sendto(s, small, sizeof small, 0, (struct sockaddr *)&to, sizeof to));
  struct sockaddr_in from;
  int len = sizeof from;
  int n = recvfrom(s, buf, sizeof buf, 0, (struct sockaddr *)&from, &len);
  int same = n == 50 && ntohs(from.sin_port) == port && skt_is_loopback(&from);
  /* buf can receive up to 100 bytes but small has 50, hence the second bound. */
  for (int i = 0; i < n && i < 50; i++) same &= buf[i] == (char)~small[i];
  w32_kv("answer ok", same);
  w32_kv("sent bye", sendto(s, "bye", 3, 0, (struct sockaddr *)&to, sizeof to));
  w32_kv("close", closesocket(s));
  return 0;
}

int w32_main(void) {
  char mode[16], port[16];
  w32_arg(0, mode, sizeof mode);
  skt_startup();
  if (w32_streq(mode, "a")) return side_a();
  if (w32_streq(mode, "b")) return side_b(w32_atou(w32_arg(1, port, sizeof port)));
  w32_puts("usage: skt_udp a | b <port>\n");
  return 2;
}
