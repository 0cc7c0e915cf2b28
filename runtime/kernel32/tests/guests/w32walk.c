/* w32walk.exe: the walk of the whole address space that engines, memory
 * trackers and protection code make at start, region by region from 0 up
 * to lpMaximumApplicationAddress, checked against what Windows documents
 * for VirtualQuery: every address up to lpMaximumApplicationAddress lies in
 * a region of at least one page that starts at the address rounded down to
 * a page, so that consecutive regions tile the space and the walk ends;
 * past it VirtualQuery returns 0 with ERROR_INVALID_PARAMETER. The import
 * thunks are committed, executable memory. And what the walk calls free is
 * what VirtualAlloc can still reserve: every free region, from its first
 * 64 KiB boundary, is reserved whole, after which nothing more can be. */
#include "w32_guest.h"

#define MAX_REGIONS 4096
static MEMORY_BASIC_INFORMATION regions[MAX_REGIONS];
static void *taken[MAX_REGIONS];

/* Walks from 0 to top; the number of regions, or -1 when a region does
 * not start where the last ended or holds no whole page. */
static int walk(ULONG_PTR top, ULONG_PTR *end) {
  ULONG_PTR a = 0;
  int n = 0;
  while (a <= top && n < MAX_REGIONS) {
    MEMORY_BASIC_INFORMATION *m = &regions[n];
    if (VirtualQuery((void *)a, m, sizeof *m) != sizeof *m) return -1;
    if ((ULONG_PTR)m->BaseAddress != a || m->RegionSize == 0 || m->RegionSize % 0x1000) return -1;
    a += m->RegionSize;
    n++;
  }
  *end = a;
  return n;
}

static unsigned long long free_bytes(int n) {
  unsigned long long total = 0;
  for (int i = 0; i < n; i++)
    if (regions[i].State == MEM_FREE) total += regions[i].RegionSize;
  return total;
}

int w32_main(void) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  const ULONG_PTR top = (ULONG_PTR)si.lpMaximumApplicationAddress;
  /* A reservation with two committed pages inside: reserved, committed and
   * reserved regions in turn. */
  char *r = VirtualAlloc(0, 0x100000, MEM_RESERVE, PAGE_READWRITE);
  VirtualAlloc(r + 0x3000, 0x2000, MEM_COMMIT, PAGE_READWRITE);

  ULONG_PTR end = 0;
  const int n = walk(top, &end);
  w32_kv("walk ended at the top", n > 0 && end == top + 1);
  if (n <= 0) return 1;
  const unsigned long long free_before = free_bytes(n);

  /* Every free region reserved whole from its first 64 KiB boundary (the
   * first 64 KiB are never given); the pieces before a boundary add up to
   * less than 64 KiB a region. */
  int reserved_whole = 1, pieces = 0;
  unsigned long long reserved = 0;
  for (int i = 0; i < n; i++) {
    if (regions[i].State != MEM_FREE) continue;
    const ULONG_PTR s = (ULONG_PTR)regions[i].BaseAddress, e = s + regions[i].RegionSize;
    ULONG_PTR g = (s + 0xFFFF) & ~(ULONG_PTR)0xFFFF;
    if (g < 0x10000) g = 0x10000;
    if (g >= e) continue;
    void *p = VirtualAlloc((void *)g, e - g, MEM_RESERVE, PAGE_NOACCESS);
    if (p != (void *)g) reserved_whole = 0;
    if (p) {
      taken[pieces++] = p;
      reserved += e - g;
    }
  }
  SetLastError(0);
  void *more = VirtualAlloc(0, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  const DWORD more_error = GetLastError();
  void *more_top = VirtualAlloc(0, 0x1000, MEM_RESERVE | MEM_TOP_DOWN, PAGE_NOACCESS);
  for (int i = 0; i < pieces; i++) VirtualFree(taken[i], 0, MEM_RELEASE);
  w32_kv("free regions reserved whole", reserved_whole);
  w32_kv("free less reserved under 64 KiB a region", free_before - reserved < 0x10000ull * (unsigned)n);
  w32_kv("nothing more to reserve", more == 0);
  w32_kv("error", (long)more_error);
  w32_kv("nor from the top", more_top == 0);

  /* The same free space after the reservations are given back. */
  const int again = walk(top, &end);
  w32_kv("same free space again", again > 0 && free_bytes(again) == free_before);

  /* The states of the reservation made above. */
  MEMORY_BASIC_INFORMATION m;
  VirtualQuery(r + 0x1234, &m, sizeof m);
  w32_kv("reserved head", m.State == MEM_RESERVE && m.BaseAddress == r + 0x1000 && m.RegionSize == 0x2000 &&
                              m.AllocationBase == r);
  VirtualQuery(r + 0x3FFF, &m, sizeof m);
  w32_kv("committed middle", m.State == MEM_COMMIT && m.BaseAddress == r + 0x3000 && m.RegionSize == 0x2000);
  VirtualQuery(r + 0x5000, &m, sizeof m);
  w32_kv("reserved tail", m.State == MEM_RESERVE && m.RegionSize == 0xFB000);

  /* An import thunk: what GetProcAddress gives for an emulated function. */
  void *thunk = (void *)GetProcAddress(GetModuleHandleA("kernel32.dll"), "VirtualQuery");
  VirtualQuery(thunk, &m, sizeof m);
  w32_kv("thunk committed", m.State == MEM_COMMIT);
  w32_kv("thunk executable", (m.Protect & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE)) != 0);

  /* The last page, and past it. */
  w32_kv("last page", VirtualQuery((void *)top, &m, sizeof m) == sizeof m && m.RegionSize >= 0x1000 &&
                          (ULONG_PTR)m.BaseAddress + m.RegionSize == top + 1);
  SetLastError(0);
  w32_row("past the top", (long)VirtualQuery((void *)(top + 1), &m, sizeof m));
  SetLastError(0);
  w32_row("at 2 GiB", (long)VirtualQuery((void *)0x80000000u, &m, sizeof m));
  SetLastError(0);
  w32_row("at the end", (long)VirtualQuery((void *)0xFFFFF000u, &m, sizeof m));
  return 0;
}
