/* k32core.exe: the kernel32 core the way a game uses it, without a C
 * runtime: heaps and virtual memory, TLS slots from two threads, a critical
 * section contended by four threads with interlocked counters, the clocks
 * and time conversions, code-page conversions both ways, version and system
 * information, and win.ini. Prints what it sees; the expected output comes
 * from the documented behaviour and mingw-w64's headers. Exits with 0. */
#include <windows.h>

void tg_puts(const char *s);
void tg_put_dec(long v);
void tg_put_udec(unsigned long v);
void tg_put_hex(unsigned long v);
void tg_nl(void);
void tg_kv_dec(const char *name, long v);
void tg_kv_hex(const char *name, unsigned long v);
int tg_main(void);

#define WORKERS 4
/* Four workers times 20000 rounds make 80000, the total that both counters must show at the end of
   threads(). */
#define ROUNDS 20000

static CRITICAL_SECTION g_cs;
static volatile LONG g_counter; /* interlocked */
/* Neither counter is ever reset, so the totals are right for a single run of threads() in a
   process. */
static unsigned long g_plain;    /* guarded by g_cs */
/* Allocated by threads() before its workers start; they only read the index. */
static DWORD g_slot;

static void kv_str(const char *name, const char *s) {
  tg_puts(name);
  tg_puts("=");
  tg_puts(s);
  tg_nl();
}

/* One error mask per TLS worker, picked by the low bit of its parameter; 0 means that each check
   passed. */
static volatile DWORD g_tls_result[2];

/* Bit 1: the fresh slot was not empty; bit 2: the set failed; bit 4: the value read back was not
   this thread's own. */
static DWORD WINAPI tls_worker(void *param) {
  const DWORD mine = (DWORD)(ULONG_PTR)param;
  DWORD r = 0;
  if (TlsGetValue(g_slot) != 0) r |= 1;           /* a new thread's slot is 0 */
  if (!TlsSetValue(g_slot, (void *)(ULONG_PTR)mine)) r |= 2;
  Sleep(20);                                       /* the other thread sets its own meanwhile */
  if ((DWORD)(ULONG_PTR)TlsGetValue(g_slot) != mine) r |= 4;
  g_tls_result[mine & 1] = r;
  return 0;
}

static DWORD WINAPI cs_worker(void *param) {
  (void)param;
  for (int i = 0; i < ROUNDS; i++) {
    EnterCriticalSection(&g_cs);
    /* The read and the write of g_plain are kept apart, and in one round of 256 the thread yields
       between them while it holds the lock. If the critical section let a second thread in, both
       would store the same v + 1 and the total would fall short of 80000. */
    unsigned long v = g_plain;
    if ((i & 255) == 0) Sleep(0);
    g_plain = v + 1;
    LeaveCriticalSection(&g_cs);
    /* Done outside the critical section, so that this total rests on the atomic increment alone. */
    InterlockedIncrement(&g_counter);
  }
  return 0;
}

/* heap_sum is 4950: the zeroed block adds 0, then the bytes 0 to 99 add 4950 if HeapReAlloc kept
   them while growing the block from 100 to 5000 bytes. After that call only b may be used. */
static void heaps(void) {
  HANDLE heap = HeapCreate(0, 0x10000, 0);
  char *a = HeapAlloc(heap, HEAP_ZERO_MEMORY, 100);
  unsigned sum = 0;
  for (int i = 0; i < 100; i++) sum += (unsigned char)a[i];
  for (int i = 0; i < 100; i++) a[i] = (char)i;
  char *b = HeapReAlloc(heap, 0, a, 5000);
  for (int i = 0; i < 100; i++) sum += (unsigned char)b[i];
  tg_kv_dec("heap_sum", (long)sum);
  tg_kv_dec("heap_size", (long)HeapSize(heap, 0, b));
  tg_kv_dec("heap_free", HeapFree(heap, 0, b));
  tg_kv_dec("heap_destroy", HeapDestroy(heap));
  void *p = HeapAlloc(GetProcessHeap(), 0, 16);
  tg_kv_dec("process_heap_free", HeapFree(GetProcessHeap(), 0, p));
  HGLOBAL g = GlobalAlloc(GMEM_ZEROINIT, 24);
  tg_kv_dec("global_size", (long)GlobalSize(g));
  /* GlobalFree returns NULL on success, so 0 is the good answer here, unlike for HeapFree. */
  tg_kv_dec("global_free", (long)(ULONG_PTR)GlobalFree(g));
}

static void virtual_memory(void) {
  /* With no address given, MEM_COMMIT alone also reserves the range, at a multiple of 64 KiB. */
  char *p = VirtualAlloc(0, 0x3000, MEM_COMMIT, PAGE_READWRITE);
  tg_kv_dec("valloc_aligned", ((ULONG_PTR)p & 0xFFFF) == 0);
  /* The last byte of the three pages: a shorter commit would fault here. */
  p[0x2FFF] = 1;
  MEMORY_BASIC_INFORMATION m;
  /* The query rounds 0x1234 down to its page, so the base offset is 0x1000 and the region runs
     from there to the end: 0x3000 - 0x1000 = 0x2000. AllocationBase still names the start of the
     whole allocation. */
  tg_kv_dec("vquery_len", (long)VirtualQuery(p + 0x1234, &m, sizeof m));
  tg_kv_hex("vquery_base_off", (unsigned long)((char *)m.BaseAddress - p));
  tg_kv_dec("vquery_alloc_is_p", m.AllocationBase == p);
  tg_kv_hex("vquery_size", (unsigned long)m.RegionSize);
  tg_kv_hex("vquery_state", m.State);
  tg_kv_hex("vquery_protect", m.Protect);
  tg_kv_hex("vquery_type", m.Type);
  DWORD old = 0;
  /* Changing one page splits the region: the later query at p must stop at 0x1000, where the
     protection differs. */
  tg_kv_dec("vprotect", VirtualProtect(p, 0x1000, PAGE_READONLY, &old));
  tg_kv_hex("vprotect_old", old);
  VirtualQuery(p, &m, sizeof m);
  tg_kv_hex("vquery_ro_protect", m.Protect);
  tg_kv_hex("vquery_ro_size", (unsigned long)m.RegionSize);
  /* 0 means readable; the page that is now read-only must count as readable too. */
  tg_kv_dec("bad_read_committed", IsBadReadPtr(p, 0x3000));
  /* MEM_RELEASE takes the base address and a size of 0. From here p is only a number to query, not
     memory to touch. */
  tg_kv_dec("vfree", VirtualFree(p, 0, MEM_RELEASE));
  VirtualQuery(p, &m, sizeof m);
  tg_kv_hex("vquery_freed_state", m.State);
  /* The image is not the guest's to release. */
  VirtualQuery((void *)tg_main, &m, sizeof m);
  tg_kv_hex("image_type", m.Type);
  /* Cleared so that the error printed is the one this call sets, not one left by an earlier call. */
  SetLastError(0);
  tg_kv_dec("vfree_image", VirtualFree(m.AllocationBase, 0, MEM_RELEASE));
  tg_kv_dec("vfree_image_error", (long)GetLastError());
  SetLastError(0);
  /* Committing at a given address needs a range reserved before; nothing here has reserved this
     one, so the call should fail. */
  tg_kv_dec("vcommit_outside", VirtualAlloc((void *)0x60000000, 0x1000, MEM_COMMIT, PAGE_READWRITE) != 0);
  tg_kv_dec("vcommit_outside_error", (long)GetLastError());
}

static void threads(void) {
  g_slot = TlsAlloc();
  tg_kv_dec("tls_slot_valid", g_slot < 64);
  /* The main thread's own value, set before the workers start: they must not see it, and it must
     still be there after they end. */
  TlsSetValue(g_slot, (void *)0x1234);
  HANDLE t[WORKERS];
  /* 99 is no mask a worker can write (the highest is 7), so a worker that never ran shows up in
     the result. */
  g_tls_result[0] = g_tls_result[1] = 99;
  /* The parameters 0x100 and 0x101 differ, are not 0 like an empty slot, and pick results 0 and 1
     by their low bit. */
  for (int i = 0; i < 2; i++) t[i] = CreateThread(0, 0, tls_worker, (void *)(ULONG_PTR)(0x100 + i), 0, 0);
  for (int i = 0; i < 2; i++) {
    WaitForSingleObject(t[i], INFINITE);
    CloseHandle(t[i]);
  }
  tg_kv_dec("tls_threads", (long)(g_tls_result[0] | g_tls_result[1]));
  tg_kv_hex("tls_main", (unsigned long)(ULONG_PTR)TlsGetValue(g_slot));
  tg_kv_dec("tls_free", TlsFree(g_slot));

  InitializeCriticalSection(&g_cs);
  /* A free critical section has a LockCount of -1, both here and after the workers are done. */
  tg_kv_dec("cs_lock_count", g_cs.LockCount);
  for (int i = 0; i < WORKERS; i++) t[i] = CreateThread(0, 0, cs_worker, 0, 0, 0);
  for (int i = 0; i < WORKERS; i++) {
    WaitForSingleObject(t[i], INFINITE);
    CloseHandle(t[i]);
  }
  tg_kv_dec("cs_plain", (long)g_plain);
  tg_kv_dec("interlocked", g_counter);
  tg_kv_dec("cs_free_after", g_cs.LockCount);
  tg_kv_dec("cs_owner_after", (long)(ULONG_PTR)g_cs.OwningThread);
  EnterCriticalSection(&g_cs);
  /* The owner may enter again, which takes RecursionCount to 2; hence the two leaves before the
     section is deleted. */
  tg_kv_dec("cs_try_owner", TryEnterCriticalSection(&g_cs));
  tg_kv_dec("cs_recursion", g_cs.RecursionCount);
  LeaveCriticalSection(&g_cs);
  LeaveCriticalSection(&g_cs);
  DeleteCriticalSection(&g_cs);
  volatile LONG x = 3;
  /* x goes 3, 5, 5, 9, 8. The first three calls return the old value (3, 5, 5), the miss leaving x
     alone, while the decrement returns the new one, 8. */
  tg_kv_dec("cmpxchg_hit", InterlockedCompareExchange(&x, 5, 3));
  tg_kv_dec("cmpxchg_miss", InterlockedCompareExchange(&x, 7, 3));
  tg_kv_dec("xchg", InterlockedExchange(&x, 9));
  tg_kv_dec("decrement", InterlockedDecrement(&x));
}

static void clocks(void) {
  LARGE_INTEGER f, c0, c1;
  QueryPerformanceFrequency(&f);
  tg_kv_dec("qpf", (long)f.QuadPart);
  QueryPerformanceCounter(&c0);
  DWORD t0 = GetTickCount();
  Sleep(50);
  DWORD t1 = GetTickCount();
  QueryPerformanceCounter(&c1);
  /* The tick count may move in steps of 10 to 16 ms, so a sleep of 50 ms can show as less. The
     unsigned difference stays right when the count wraps. */
  tg_kv_dec("tick_advanced", t1 - t0 >= 31);
  tg_kv_dec("qpc_advanced", c1.QuadPart - c0.QuadPart >= 500000);

  FILETIME ft = {0, 0}, back;
  /* The first term is the span from 1601 to 1970 in units of 100 ns. The last, 1234567 units, is
     123.4567 ms, of which SYSTEMTIME keeps only 123. */
  ULONGLONG v = 116444736000000000ULL + 1783123199ULL * 10000000ULL + 1234567ULL; /* 2026-07-03 23:59:59.123 */
  ft.dwLowDateTime = (DWORD)v;
  ft.dwHighDateTime = (DWORD)(v >> 32);
  SYSTEMTIME st;
  tg_kv_dec("ft_to_st", FileTimeToSystemTime(&ft, &st));
  tg_puts("st=");
  /* SYSTEMTIME is eight WORDs in a row: year, month, day of the week, day, hour, minute, second,
     milliseconds. */
  const WORD *w = &st.wYear;
  for (int i = 0; i < 8; i++) {
    if (i) tg_puts(" ");
    tg_put_udec(w[i]);
  }
  tg_nl();
  tg_kv_dec("st_to_ft", SystemTimeToFileTime(&st, &back));
  tg_kv_hex("back_high", back.dwHighDateTime);
  tg_kv_hex("back_low", back.dwLowDateTime);
  /* The way back lost 4567 units below the millisecond, so back is earlier than ft and the answer
     is -1. */
  tg_kv_dec("compare", CompareFileTime(&back, &ft));
  char text[64];
  tg_kv_dec("long_date_len", GetDateFormatA(LOCALE_USER_DEFAULT, DATE_LONGDATE, &st, 0, text, sizeof text));
  kv_str("long_date", text);
  GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, 0, text, sizeof text);
  kv_str("short_date", text);
  GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &st, 0, text, sizeof text);
  kv_str("time", text);
  /* Hour 0 is the case in which a 12-hour clock has to write 12. */
  st.wHour = 0;
  GetTimeFormatA(LOCALE_USER_DEFAULT, TIME_NOSECONDS, &st, 0, text, sizeof text);
  kv_str("midnight", text);
  st.wMonth = 13;
  SetLastError(0);
  tg_kv_dec("bad_month", GetDateFormatA(LOCALE_USER_DEFAULT, 0, &st, 0, text, sizeof text));
  tg_kv_dec("bad_month_error", (long)GetLastError());
  /* With the high half 0 the time lies within the first 430 seconds of 1601: valid, but negative
     when counted from 1970. */
  ft.dwHighDateTime = 0;
  tg_kv_dec("before_1970", FileTimeToSystemTime(&ft, &st));
}

static void code_pages(void) {
  tg_kv_dec("acp", (long)GetACP());
  tg_kv_dec("oemcp", (long)GetOEMCP());
  WCHAR wide[8];
  /* The length -1 takes in the terminator, so n is 5 for four characters. In code page 1252, 0x80
     becomes U+20AC and 0x9c becomes U+0153, while 0xff keeps its number. */
  int n = MultiByteToWideChar(CP_ACP, 0, "a\x80\x9c\xff", -1, wide, 8);
  tg_puts("mb2wc=");
  tg_put_dec(n);
  for (int i = 0; i < n; i++) {
    tg_puts(" ");
    tg_put_hex(wide[i]);
  }
  tg_nl();
  /* In code page 1252, U+20AC is 0x80 and U+0178 is 0x9f; U+4E00 has no byte there, so the default
     character stands in and used is set. */
  static const WCHAR src[] = {0x20AC, 0x4E00, 0x0178, 'z', 0};
  char bytes[8];
  BOOL used = 0;
  n = WideCharToMultiByte(CP_ACP, 0, src, -1, bytes, 8, 0, &used);
  tg_puts("wc2mb=");
  tg_put_dec(n);
  for (int i = 0; i < n; i++) {
    tg_puts(" ");
    tg_put_hex((unsigned char)bytes[i]);
  }
  tg_nl();
  tg_kv_dec("used_default", used);
  SetLastError(0);
  /* Five bytes do not fit in two: the call returns 0 and the reason is in the last error. */
  tg_kv_dec("wc2mb_small", WideCharToMultiByte(CP_ACP, 0, src, -1, bytes, 2, 0, 0));
  tg_kv_dec("wc2mb_small_error", (long)GetLastError());
  char mapped[4];
  /* The count of 3 leaves out the terminator, so mapped is not a string and is printed byte by
     byte. */
  LCMapStringA(LOCALE_USER_DEFAULT, LCMAP_UPPERCASE, "\x9c\xffq", 3, mapped, 4);
  tg_puts("upper=");
  for (int i = 0; i < 3; i++) tg_put_hex((unsigned char)mapped[i]);
  tg_nl();
  WORD types[3];
  GetStringTypeW(CT_CTYPE1, L"A1 ", 3, types);
  tg_puts("ctype=");
  for (int i = 0; i < 3; i++) tg_put_hex(types[i]);
  tg_nl();
  char text[64];
  GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SENGCOUNTRY, text, sizeof text);
  kv_str("country", text);
  tg_kv_dec("locale_decimal_len", GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, text, sizeof text));
}

static void system_info(void) {
  OSVERSIONINFOEXA v;
  /* The size tells GetVersionExA that this is the longer structure, with the service pack and
     product type fields; it must be set before the call. */
  v.dwOSVersionInfoSize = sizeof v;
  tg_kv_dec("version_ex", GetVersionExA((OSVERSIONINFOA *)&v));
  tg_puts("version=");
  tg_put_udec(v.dwMajorVersion);
  tg_puts(".");
  tg_put_udec(v.dwMinorVersion);
  tg_puts(".");
  tg_put_udec(v.dwBuildNumber);
  tg_puts(" ");
  tg_puts(v.szCSDVersion);
  tg_nl();
  tg_kv_dec("platform", (long)v.dwPlatformId);
  tg_kv_dec("sp_major", v.wServicePackMajor);
  tg_kv_dec("product_type", v.wProductType);
  tg_kv_hex("get_version", GetVersion());
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  tg_kv_dec("page_size", (long)si.dwPageSize);
  tg_kv_hex("granularity", si.dwAllocationGranularity);
  tg_kv_hex("max_address", (unsigned long)(ULONG_PTR)si.lpMaximumApplicationAddress);
  tg_kv_dec("processor_type", (long)si.dwProcessorType);
  tg_kv_dec("processor_level", si.wProcessorLevel);
  /* The mask must have one bit per processor, e.g. 4 processors give (1 << 4) - 1 = 0xF. The range
     is tested first, which also keeps the shift small. */
  tg_kv_dec("processors_in_range", si.dwNumberOfProcessors >= 2 && si.dwNumberOfProcessors <= 8 &&
                                       si.dwActiveProcessorMask == (1ul << si.dwNumberOfProcessors) - 1);
  MEMORYSTATUS ms;
  GlobalMemoryStatus(&ms);
  tg_kv_hex("total_phys", (unsigned long)ms.dwTotalPhys);
  tg_kv_dec("sse2", IsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE));
  tg_kv_dec("3dnow", IsProcessorFeaturePresent(PF_3DNOW_INSTRUCTIONS_AVAILABLE));
  char name[32];
  /* Goes in as the size of the buffer and comes back as the length of the name without its
     terminator. */
  DWORD size = sizeof name;
  tg_kv_dec("computer_name_ok", GetComputerNameA(name, &size));
  kv_str("computer_name", name);
  tg_kv_dec("computer_name_len", (long)size);
  /* -5 / 2 is -2.5, and MulDiv rounds halves away from zero: -3. */
  tg_kv_dec("muldiv", MulDiv(-5, 1, 2));
  char value[32];
  tg_kv_dec("profile_len", (long)GetProfileStringA("desktop", "WALLPAPER", "none", value, sizeof value));
  kv_str("profile", value);
  /* The default's trailing blanks are stripped, so "fallback" is printed without them. */
  GetProfileStringA("desktop", "missing", "fallback  ", value, sizeof value);
  kv_str("profile_default", value);
  char env[64];
  tg_kv_dec("env_len", (long)GetEnvironmentVariableA("temp", env, sizeof env));
  kv_str("env", env);
}

/* Returns 0 whatever the groups found: a wrong result shows only in the printed lines, whose order
   is that of these calls. */
int tg_main(void) {
  tg_puts("k32core\n");
  heaps();
  virtual_memory();
  threads();
  clocks();
  code_pages();
  system_info();
  return 0;
}
