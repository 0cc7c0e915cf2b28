/* The small Win32 surface the test guests use, and their output helpers.
 *
 * Built for Windows (mingw-w64, i686) the functions below are kernel32
 * imports. Built natively with gcc -m32 they come from lib/native_shim.c, so
 * the same C runs on the host as the result oracle. Nothing here uses a C
 * runtime DLL: the runtime emulates kernel32, not msvcrt. */
#ifndef TG_H
#define TG_H

#include <stddef.h>
#include <stdint.h>

#define TG_STDCALL __attribute__((stdcall))
#ifdef _WIN32
#define TG_IMPORT __declspec(dllimport)
#define TG_EXPORT __declspec(dllexport)
#else
#define TG_IMPORT
#define TG_EXPORT
#endif

typedef void *HANDLE;
typedef unsigned long DWORD;
typedef int BOOL;
typedef DWORD(TG_STDCALL *TG_THREAD_START)(void *);

#define TG_STD_OUTPUT_HANDLE ((DWORD)-11)
#define TG_HEAP_ZERO_MEMORY 0x00000008u
#define TG_INFINITE 0xFFFFFFFFu
#define TG_WAIT_OBJECT_0 0u

TG_IMPORT HANDLE TG_STDCALL GetStdHandle(DWORD which);
TG_IMPORT BOOL TG_STDCALL WriteFile(HANDLE file, const void *data, DWORD size, DWORD *written, void *overlapped);
TG_IMPORT char *TG_STDCALL GetCommandLineA(void);
TG_IMPORT HANDLE TG_STDCALL GetProcessHeap(void);
TG_IMPORT void *TG_STDCALL HeapAlloc(HANDLE heap, DWORD flags, size_t size);
TG_IMPORT BOOL TG_STDCALL HeapFree(HANDLE heap, DWORD flags, void *block);
TG_IMPORT HANDLE TG_STDCALL CreateThread(void *security, size_t stack, TG_THREAD_START start, void *param,
                                         DWORD flags, DWORD *thread_id);
TG_IMPORT DWORD TG_STDCALL WaitForSingleObject(HANDLE object, DWORD millis);
TG_IMPORT BOOL TG_STDCALL CloseHandle(HANDLE object);
TG_IMPORT __attribute__((noreturn)) void TG_STDCALL ExitProcess(unsigned code);

/* Each guest defines tg_main; tg_start (lib/tg_rt.c) is the process entry
 * and ends the process with tg_main's result. */
int tg_main(void);
void tg_start(void);

/* Output through WriteFile on standard output. */
void tg_puts(const char *s);
void tg_put_dec(int32_t v);
void tg_put_udec(uint32_t v);
void tg_put_hex(uint32_t v); /* eight digits */
void tg_put_hex64(uint64_t v); /* sixteen digits */
void tg_put_bytes(const void *p, unsigned n); /* n bytes, highest first */
void tg_nl(void);
/* "name=value\n" shorthands */
void tg_kv_dec(const char *name, int32_t v);
void tg_kv_hex(const char *name, uint32_t v);

/* The command-line arguments after the program name (GetCommandLineA). */
const char *tg_args(void);
/* First decimal number in the arguments, or fallback. */
int32_t tg_arg_int(int32_t fallback);

__attribute__((noreturn)) void tg_fail(const char *what);

#endif
