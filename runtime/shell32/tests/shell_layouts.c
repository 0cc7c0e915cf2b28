/* The layouts and numbers the special-folder and host-name functions write
 * and compare, checked against mingw-w64's headers at compile time (i686,
 * -fsyntax-only). */
#include <winsock.h>
#include <shlobj.h>
#include <stddef.h>

/* The # operator takes its argument before macro expansion, so a failed check names the constant
   as written, such as "AF_INET is not 2". */
#define SAME(a, b) _Static_assert((a) == (b), #a " is not " #b)

SAME(sizeof(WSADATA), 400);
SAME(offsetof(WSADATA, wVersion), 0);
SAME(offsetof(WSADATA, wHighVersion), 2);
SAME(offsetof(WSADATA, szDescription), 4);
SAME(sizeof(((WSADATA*)0)->szDescription), 257);
/* 4 + 257: char arrays need no alignment, so this one starts at an odd offset. */
SAME(offsetof(WSADATA, szSystemStatus), 261);
SAME(sizeof(((WSADATA*)0)->szSystemStatus), 129);
SAME(offsetof(WSADATA, iMaxSockets), 390);
SAME(offsetof(WSADATA, iMaxUdpDg), 392);
/* The 16-bit field at 392 ends at 394; the 4-byte pointer is aligned up to 396 and ends at the
   total size of 400. */
SAME(offsetof(WSADATA, lpVendorInfo), 396);
SAME(offsetof(struct hostent, h_name), 0);
SAME(offsetof(struct hostent, h_aliases), 4);
SAME(offsetof(struct hostent, h_addrtype), 8);
/* The address type and length are 16-bit here, hence the step of 2 before the pointer at 12. */
SAME(offsetof(struct hostent, h_length), 10);
SAME(offsetof(struct hostent, h_addr_list), 12);
SAME(AF_INET, 2);
SAME(SOCKET_ERROR, -1);
SAME(INADDR_NONE, 0xFFFFFFFF);
SAME(WSAEFAULT, 10014);

SAME(CSIDL_PERSONAL, 0x05);
SAME(CSIDL_DESKTOPDIRECTORY, 0x10);
SAME(CSIDL_APPDATA, 0x1A);
SAME(CSIDL_LOCAL_APPDATA, 0x1C);
SAME(CSIDL_COMMON_APPDATA, 0x23);
SAME(CSIDL_WINDOWS, 0x24);
SAME(CSIDL_SYSTEM, 0x25);
SAME(CSIDL_PROGRAM_FILES, 0x26);
SAME(CSIDL_COMMON_DOCUMENTS, 0x2E);
/* This bit lies above the low byte, so the folder lookup's 0xFF mask drops it: 0x801A selects
   0x1A. */
SAME(CSIDL_FLAG_CREATE, 0x8000);
SAME(E_INVALIDARG, (HRESULT)0x80070057);
SAME(ERROR_BAD_PATHNAME, 161);
SAME(ERROR_ALREADY_EXISTS, 183);
SAME(ERROR_FILE_EXISTS, 80);
SAME(REGDB_E_CLASSNOTREG, (HRESULT)0x80040154);
SAME(sizeof(GUID), 16);
SAME(offsetof(GUID, Data4), 8);
