/* w32thread.exe: threads another thread ends, suspends and resumes, the
 * pseudo handles of the current thread and process, thread priorities,
 * exit codes, and thread-local storage slots, each checked against what
 * Windows' documentation says. Prints only what does not depend on
 * scheduling. */
#include "w32_guest.h"

#include <stddef.h>
#include <winternl.h>

static CRITICAL_SECTION cs, cs2;
static HANDLE never;
static volatile LONG spins, started, ran, cs_taken;

/* Holds the critical section and spins in guest code only. */
static DWORD WINAPI spin_holding(void *p) {
  (void)p;
  EnterCriticalSection(&cs);
  cs_taken = 1;
  for (;;) spins++;
  return 1;
}

/* Spins in guest code only. */
static DWORD WINAPI spin(void *p) {
  (void)p;
  started = 1;
  for (;;) spins++;
  return 1;
}

/* Spins in a function that links an exception registration record: its
 * lifted code holds resume sites and reaches memory through guarded
 * accesses. */
struct registration {
  void *next, *handler;
};
static EXCEPTION_DISPOSITION search_on(EXCEPTION_RECORD *r, void *frame, CONTEXT *ctx, void *d) {
  (void)r, (void)frame, (void)ctx, (void)d;
  return ExceptionContinueSearch;
}
static DWORD WINAPI spin_in_frame(void *p) {
  struct registration r = {0, (void *)search_on};
  __asm__ volatile("movl %%fs:0, %%eax; movl %%eax, (%0); movl %0, %%fs:0" : : "r"(&r) : "eax", "memory");
  started = 1;
  while (p != &r) spins++;
  __asm__ volatile("movl (%0), %%eax; movl %%eax, %%fs:0" : : "r"(&r) : "eax", "memory");
  return 1;
}

/* Spins through emulated calls. */
static DWORD WINAPI spin_calls(void *p) {
  (void)p;
  started = 1;
  for (;;) {
    spins++;
    GetTickCount();
  }
  return 1;
}

static DWORD WINAPI block_on_event(void *p) {
  (void)p;
  started = 1;
  WaitForSingleObject(never, INFINITE);
  return 1;
}

static DWORD WINAPI block_on_section(void *p) {
  (void)p;
  started = 1;
  EnterCriticalSection(&cs2);
  LeaveCriticalSection(&cs2);
  return 1;
}

static DWORD WINAPI mark_ran(void *p) {
  (void)p;
  ran = 1;
  return 5;
}

static DWORD WINAPI wait_on_handle(void *p) { return WaitForSingleObject((HANDLE)p, 0); }

static DWORD exit_code(HANDLE h) {
  DWORD code = 0xDEAD;
  GetExitCodeThread(h, &code);
  return code;
}

/* Waits for a thread that was ended. One that does not end names itself
 * and ends the run at once: every later wait would time out in turn. */
static DWORD ends(HANDLE h, const char *what) {
  DWORD r = WaitForSingleObject(h, 5000);
  if (r != WAIT_OBJECT_0) {
    w32_puts("did not end: ");
    w32_puts(what);
    w32_puts("\n");
    ExitProcess(1);
  }
  return r;
}

static void until(volatile LONG *flag) {
  while (!*flag) Sleep(1);
}

/* True once spins has moved (the thread runs again). */
static int moves(void) {
  LONG before = spins;
  while (spins == before) Sleep(1);
  return 1;
}

/* The thread's spin count stays where it is while it cannot run. */
static int stays(void) {
  LONG before = spins;
  Sleep(50);
  return spins == before;
}

/* TLS indexes of tls_worker's run. */
static DWORD tls_index, tls_high;
static HANDLE tls_set, tls_go;

static DWORD WINAPI tls_worker(void *p) {
  (void)p;
  TlsSetValue(tls_index, (void *)0x5678);
  TlsSetValue(tls_high, (void *)0x9ABC);
  SetEvent(tls_set);
  WaitForSingleObject(tls_go, INFINITE);
  /* After TlsFree and TlsAlloc on the main thread: the same slots of this
   * thread read as zero. */
  return (DWORD)(ULONG_PTR)TlsGetValue(tls_index) | (DWORD)(ULONG_PTR)TlsGetValue(tls_high);
}

static void threads(void) {
  DWORD tid;
  HANDLE h;
  never = CreateEventA(0, TRUE, FALSE, 0);
  InitializeCriticalSection(&cs);
  InitializeCriticalSection(&cs2);

  /* "TerminateThread": the thread ends at once with the exit code, its
   * handle is signalled, and a critical section it owns is not released. */
  h = CreateThread(0, 0, spin_holding, 0, 0, &tid);
  until(&cs_taken);
  w32_kv("still active", exit_code(h));
  w32_kv("terminate", TerminateThread(h, 0x77));
  w32_kv("terminated wait", ends(h, "spin_holding"));
  w32_kv("terminated code", exit_code(h));
  w32_kv("section still held", !TryEnterCriticalSection(&cs));
  w32_kv("runs no more", stays());
  w32_kv("terminate again", TerminateThread(h, 0x78));
  w32_kv("first code stays", exit_code(h));
  CloseHandle(h);

  /* Ended in each place a thread may be: guest code, emulated calls, an
   * infinite wait, a critical section another thread holds, not started. */
  static LPTHREAD_START_ROUTINE const bodies[] = {spin, spin_calls, block_on_event, block_on_section, spin_in_frame};
  static const char *const body_names[] = {"spin", "spin_calls", "block_on_event", "block_on_section",
                                           "spin_in_frame"};
  EnterCriticalSection(&cs2);
  for (int i = 0; i < 5; i++) {
    started = 0;
    h = CreateThread(0, 0, bodies[i], 0, 0, 0);
    until(&started);
    TerminateThread(h, 0x200 + i);
    w32_kv("ended wait", ends(h, body_names[i]));
    w32_kv("ended code", exit_code(h));
    CloseHandle(h);
  }
  LeaveCriticalSection(&cs2);
  w32_kv("section free again", TryEnterCriticalSection(&cs2));
  LeaveCriticalSection(&cs2);
  h = CreateThread(0, 0, mark_ran, 0, CREATE_SUSPENDED, 0);
  w32_kv("terminate suspended", TerminateThread(h, 9));
  w32_kv("suspended ended", ends(h, "mark_ran, made suspended"));
  w32_kv("suspended code", exit_code(h));
  ResumeThread(h);
  w32_kv("never ran", ran);
  CloseHandle(h);

  /* Stacks and environment blocks of ended threads are freed as for
   * ExitThread: far more threads than the address space holds at once. */
  int ok = 0;
  for (int i = 0; i < 1000; i++) {
    started = 0;
    h = CreateThread(0, 0x400000, spin, 0, 0, 0);
    if (!h) break;
    until(&started);
    TerminateThread(h, 1);
    if (ends(h, "spin, one of many in turn") == WAIT_OBJECT_0) ok++;
    CloseHandle(h);
  }
  w32_kv("terminated in turn", ok);

  /* "SuspendThread": returns the previous suspend count; a suspended
   * thread runs no code until ResumeThread brings the count to 0. */
  static LPTHREAD_START_ROUTINE const spinners[] = {spin, spin_calls, spin_in_frame};
  static const char *const spinner_names[] = {"spin, resumed", "spin_calls, resumed", "spin_in_frame, resumed"};
  for (int k = 0; k < 3; k++) {
    started = 0;
    h = CreateThread(0, 0, spinners[k], 0, 0, 0);
    until(&started);
    w32_kv("suspend", SuspendThread(h));
    w32_kv("suspend", SuspendThread(h));
    w32_kv("suspended stays", stays());
    w32_kv("resume", ResumeThread(h));
    w32_kv("still suspended", stays());
    w32_kv("resume", ResumeThread(h));
    w32_kv("runs again", moves());
    w32_kv("resume running", ResumeThread(h));
    TerminateThread(h, 0);
    ends(h, spinner_names[k]);
    CloseHandle(h);
  }
  /* Past MAXIMUM_SUSPEND_COUNT (127) SuspendThread fails with (DWORD)-1
   * and ERROR_SIGNAL_REFCOUNT_EXCEEDED, and the count stays 127. */
  started = 0;
  h = CreateThread(0, 0, spin, 0, 0, 0);
  until(&started);
  DWORD before = 0;
  for (int i = 0; i < 127; i++) before = SuspendThread(h);
  w32_kv("127th suspend", before);
  SetLastError(0);
  w32_kv("128th suspend", (long)SuspendThread(h));
  w32_kv("error", w32_last_error());
  w32_kv("resume", ResumeThread(h));
  TerminateThread(h, 0);
  ends(h, "spin, suspended 127 times");
  CloseHandle(h);
  /* Made suspended: count 1; it starts when the count reaches 0. */
  ran = 0;
  h = CreateThread(0, 0, mark_ran, 0, CREATE_SUSPENDED, 0);
  w32_kv("suspend made-suspended", SuspendThread(h));
  w32_kv("resume", ResumeThread(h));
  w32_kv("not yet", WaitForSingleObject(h, 50));
  w32_kv("resume", ResumeThread(h));
  w32_kv("started", WaitForSingleObject(h, 20000));
  w32_kv("ran", ran);
  w32_kv("suspend ended", SuspendThread(h));
  CloseHandle(h);

  /* "GetExitCodeThread": a handle that is not a thread fails with
   * ERROR_INVALID_HANDLE. */
  DWORD code = 0xDEAD;
  SetLastError(0);
  w32_kv("exit code of event", GetExitCodeThread(never, &code));
  w32_kv("error", w32_last_error());

  /* "GetCurrentThread": a pseudo handle; DuplicateHandle makes a real
   * handle to the thread, which other threads can use. */
  w32_kv("wait on own thread", WaitForSingleObject(GetCurrentThread(), 0));
  HANDLE self = 0, proc = 0;
  w32_kv("duplicate thread",
         DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                         DUPLICATE_SAME_ACCESS));
  w32_kv("real handle", self != 0 && self != GetCurrentThread());
  w32_kv("own code", exit_code(self));
  h = CreateThread(0, 0, wait_on_handle, self, 0, 0);
  WaitForSingleObject(h, 20000);
  w32_kv("other thread's wait on it", exit_code(h));
  CloseHandle(h);
  w32_kv("duplicate process",
         DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &proc, 0, FALSE,
                         DUPLICATE_SAME_ACCESS));
  w32_kv("real process handle", proc != 0 && proc != GetCurrentProcess());
  w32_kv("wait on process", WaitForSingleObject(proc, 0));
  CloseHandle(proc);

  /* "GetThreadPriority": the level SetThreadPriority set. */
  w32_kv("priority", GetThreadPriority(GetCurrentThread()));
  w32_kv("set highest", SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST));
  w32_kv("priority", GetThreadPriority(GetCurrentThread()));
  w32_kv("through duplicate", GetThreadPriority(self));
  h = CreateThread(0, 0, mark_ran, 0, CREATE_SUSPENDED, 0);
  w32_kv("set idle", SetThreadPriority(h, THREAD_PRIORITY_IDLE));
  w32_kv("priority", GetThreadPriority(h));
  w32_kv("set bad level", SetThreadPriority(h, 7));
  w32_kv("error", w32_last_error());
  w32_kv("priority", GetThreadPriority(h));
  ResumeThread(h);
  WaitForSingleObject(h, 20000);
  CloseHandle(h);
  CloseHandle(self);
}

static void tls(void) {
  /* "TlsAlloc": "The slots for the index are initialized to zero", in
   * every thread, also for an index TlsFree gave back. */
  tls_set = CreateEventA(0, FALSE, FALSE, 0);
  tls_go = CreateEventA(0, FALSE, FALSE, 0);
  DWORD held[1100];
  int n = 0;
  for (; n < 1100; n++) {
    held[n] = TlsAlloc();
    if (held[n] == TLS_OUT_OF_INDEXES) break;
  }
  /* "Thread Local Storage": at least TLS_MINIMUM_AVAILABLE (64), and 1,088
   * per process. */
  w32_kv("indexes", n);
  tls_index = held[10];
  tls_high = held[n - 1];
  w32_kv("high index", tls_high >= 1000);
  for (int i = 0; i < n; i++)
    if (held[i] != tls_index && held[i] != tls_high) TlsFree(held[i]);
  TlsSetValue(tls_index, (void *)0x1234);
  w32_kv("set high", TlsSetValue(tls_high, (void *)0x4321));
  SetLastError(5);
  w32_kv("get high", (long)(ULONG_PTR)TlsGetValue(tls_high));
  w32_kv("get clears error", w32_last_error());
  /* Where mingw-w64's TEB keeps them: TlsSlots, and the TlsExpansionSlots
   * block. */
  TEB *teb = NtCurrentTeb();
  void **expansion = *(void ***)((char *)teb + offsetof(TEB, TlsExpansionSlots));
  w32_kv("slot in TEB", teb->TlsSlots[tls_index] == (void *)0x1234);
  w32_kv("expansion slot in TEB", expansion && expansion[tls_high - 64] == (void *)0x4321);
  HANDLE h = CreateThread(0, 0, tls_worker, 0, 0, 0);
  WaitForSingleObject(tls_set, INFINITE);
  w32_kv("own slot kept", (long)(ULONG_PTR)TlsGetValue(tls_index));
  TlsFree(tls_index);
  TlsFree(tls_high);
  DWORD again[1100];
  int m = 0;
  for (; m < 1100; m++) {
    again[m] = TlsAlloc();
    if (again[m] == TLS_OUT_OF_INDEXES) break;
  }
  w32_kv("indexes again", m);
  long nonzero = 0;
  for (int i = 0; i < m; i++) nonzero += TlsGetValue(again[i]) != 0;
  w32_kv("reused slots zero here", nonzero);
  SetEvent(tls_go);
  WaitForSingleObject(h, 20000);
  w32_kv("reused slots zero there", exit_code(h));
  CloseHandle(h);
  for (int i = 0; i < m; i++) TlsFree(again[i]);
  w32_kv("free out of range", TlsFree(1088));
  w32_kv("error", w32_last_error());
}

int w32_main(void) {
  threads();
  tls();
  return 0;
}
