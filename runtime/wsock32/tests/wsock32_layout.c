/* Layouts and numbers of the socket structures and constants, as mingw-w64's
 * headers define them. Compiled to assembly with i686-w64-mingw32-gcc -S; the
 * socket tests read each value back from the ".long" after its label. */
#include <stddef.h>
#include <winsock2.h>
#include <windows.h>
#include <ntstatus.h>
#include <mswsock.h>

/* Turns structure sizes, field offsets and constants into initialised global ints, so that the
   compiler writes each number into its assembly under a known label. The labels are the keys the
   socket fixture looks up through M, Off and K, so a changed prefix or a missing entry makes those
   lookups fail. */
#define S(T) int size_##T = sizeof(struct T);
/* The double underscore parts type from field, as both can hold single ones:
   off_sockaddr_in__sin_port. */
#define O(T, f) int off_##T##__##f = offsetof(struct T, f);
/* An operand of ## is not expanded, so the label keeps the constant's name while the initialiser
   gets its value. */
#define K(c) int k_##c = c;

S(sockaddr_in) O(sockaddr_in, sin_family) O(sockaddr_in, sin_port) O(sockaddr_in, sin_addr) O(sockaddr_in, sin_zero)
S(fd_set) O(fd_set, fd_count) O(fd_set, fd_array)
S(timeval) O(timeval, tv_sec) O(timeval, tv_usec)
S(linger) O(linger, l_onoff) O(linger, l_linger)
int size_OVERLAPPED = sizeof(OVERLAPPED);
/* Written out because OVERLAPPED is a typedef, and S and O put struct before the name. */
int off_OVERLAPPED__Internal = offsetof(OVERLAPPED, Internal);
int off_OVERLAPPED__InternalHigh = offsetof(OVERLAPPED, InternalHigh);
int off_OVERLAPPED__hEvent = offsetof(OVERLAPPED, hEvent);

/* The macros end in their own semicolon, so entries follow one another without any. */
K(AF_INET) K(SOCK_STREAM) K(SOCK_DGRAM) K(IPPROTO_TCP) K(IPPROTO_UDP) K(INVALID_SOCKET) K(SOCKET_ERROR)
K(FD_SETSIZE) K(SOL_SOCKET) K(SO_DONTLINGER) K(SO_REUSEADDR) K(SO_KEEPALIVE) K(SO_DONTROUTE) K(SO_BROADCAST)
K(SO_LINGER) K(SO_OOBINLINE) K(SO_SNDBUF) K(SO_RCVBUF) K(SO_SNDTIMEO) K(SO_RCVTIMEO)
K(SO_UPDATE_ACCEPT_CONTEXT) K(TCP_NODELAY) K(FIONBIO) K(FIONREAD) K(SIOCATMARK)
K(MSG_OOB) K(MSG_PEEK) K(MSG_DONTROUTE) K(ERROR_IO_PENDING) K(ERROR_INVALID_PARAMETER) K(ERROR_NOACCESS)
K(ERROR_INVALID_HANDLE) K(ERROR_OPERATION_ABORTED) K(STATUS_PENDING) K(STATUS_CANCELLED)
K(MEM_COMMIT) K(MEM_RESERVE) K(MEM_RELEASE) K(PAGE_READWRITE)

K(WSAEINTR) K(WSAEBADF) K(WSAEACCES) K(WSAEFAULT) K(WSAEINVAL) K(WSAEMFILE) K(WSAEWOULDBLOCK)
K(WSAEINPROGRESS) K(WSAEALREADY) K(WSAENOTSOCK) K(WSAEDESTADDRREQ) K(WSAEMSGSIZE) K(WSAEPROTOTYPE)
K(WSAENOPROTOOPT) K(WSAEPROTONOSUPPORT) K(WSAESOCKTNOSUPPORT) K(WSAEOPNOTSUPP) K(WSAEPFNOSUPPORT)
K(WSAEAFNOSUPPORT) K(WSAEADDRINUSE) K(WSAEADDRNOTAVAIL) K(WSAENETDOWN) K(WSAENETUNREACH) K(WSAENETRESET)
K(WSAECONNABORTED) K(WSAECONNRESET) K(WSAENOBUFS) K(WSAEISCONN) K(WSAENOTCONN) K(WSAESHUTDOWN)
K(WSAETOOMANYREFS) K(WSAETIMEDOUT) K(WSAECONNREFUSED) K(WSAELOOP) K(WSAENAMETOOLONG) K(WSAEHOSTDOWN)
K(WSAEHOSTUNREACH)
