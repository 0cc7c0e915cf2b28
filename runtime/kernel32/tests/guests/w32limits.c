/* w32limits.exe: what a game sees when the host's limits of the account
 * refuse it something. run_limits.sh sets the limit; the guest prints what
 * the calls answered and that it went on. Modes (the first argument):
 *   files    opens one file until no handle is given (`ulimit -n`): the
 *            error, a folder search while no descriptor is left, and a
 *            second open once the handles are closed;
 *   size     writes 256 KiB to a file past the file-size limit (`ulimit -f`);
 *   threads  makes a suspended thread, prints "ready" and waits for C:\go
 *            (the runner then lowers the address-space limit so that no
 *            host thread can be made): CreateThread, ResumeThread,
 *            timeSetEvent (and whether its timer fired) and waveOutOpen,
 *            each as Windows answers when out of memory, then the same
 *            once the limit is lifted (C:\go2).
 * The answers are the documented ones: CreateThread "If the function fails,
 * the return value is NULL" (GetLastError: ERROR_NOT_ENOUGH_MEMORY),
 * waveOutOpen's MMSYSERR_NOMEM ("Unable to allocate or lock memory"),
 * timeSetEvent's "Returns ... NULL if an error occurred", and the system
 * error ERROR_TOO_MANY_OPEN_FILES ("The system cannot open the file"). */
#include "w32_guest.h"

#define SHARE_ALL (FILE_SHARE_READ | FILE_SHARE_WRITE)
#define MAX_OPENS 4096

static DWORD WINAPI worker(LPVOID arg) {
  (void)arg;
  return 7;
}

static volatile LONG ticks;

static void CALLBACK tick(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR a, DWORD_PTR b) {
  (void)id, (void)msg, (void)user, (void)a, (void)b;
  InterlockedIncrement(&ticks);
}

static HANDLE opens[MAX_OPENS];

/* CreateFile: out of handles, ERROR_TOO_MANY_OPEN_FILES (4). */
static int files(void) {
  HANDLE h = CreateFileA("C:\\many.txt", GENERIC_WRITE, SHARE_ALL, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
  CloseHandle(h);
  int n = 0;
  DWORD error = 0;
  for (; n < MAX_OPENS; n++) {
    opens[n] = CreateFileA("C:\\many.txt", GENERIC_READ, SHARE_ALL, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
    if (opens[n] == INVALID_HANDLE_VALUE) {
      error = w32_last_error();
      break;
    }
  }
  w32_kv("some opened", n > 0);
  w32_kv("open failed, error", (long)error);
  WIN32_FIND_DATAA found;
  /* Leaves the last descriptor or two to whatever the search needs first. */
  if (FindFirstFileA("C:\\*", &found) == INVALID_HANDLE_VALUE) w32_kv("find failed, error", (long)w32_last_error());
  while (n > 0) CloseHandle(opens[--n]);
  h = CreateFileA("C:\\many.txt", GENERIC_READ, SHARE_ALL, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  w32_kv("opened after closing", h != INVALID_HANDLE_VALUE);
  return 0;
}

/* WriteFile past the limit: ERROR_DISK_FULL (112), as a file that may not
 * grow is as full as the disk; the game goes on. */
static int size(void) {
  static char block[256 * 1024];
  HANDLE h = CreateFileA("C:\\big.bin", GENERIC_WRITE, 0, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
  DWORD done = 0;
  w32_row("write", WriteFile(h, block, sizeof block, &done, 0));
  w32_kv("small write", WriteFile(h, block, 16, &done, 0) || w32_last_error() == ERROR_DISK_FULL);
  CloseHandle(h);
  w32_puts("went on\n");
  return 0;
}

static void wait_for(const char *name) {
  for (int i = 0; i < 3000 && GetFileAttributesA(name) == INVALID_FILE_ATTRIBUTES; i++) Sleep(20);
}

/* What every call that needs a host thread answers. */
static void thread_calls(HANDLE suspended) {
  DWORD id = 0;
  SetLastError(0);
  HANDLE t = CreateThread(0, 0, worker, 0, 0, &id);
  w32_row("CreateThread", t != 0);
  SetLastError(0);
  w32_row("ResumeThread", (long)ResumeThread(suspended));
  ticks = 0;
  UINT timer = timeSetEvent(20, 10, tick, 0, TIME_PERIODIC);
  w32_kv("timeSetEvent", timer != 0);
  /* A timer made fires: a refused start of the timer thread before it is
   * tried again, not left as if it ran. */
  for (int i = 0; i < 500 && timer && ticks < 3; i++) Sleep(10);
  w32_kv("timer fired", ticks > 0);
  WAVEFORMATEX fmt = {0};
  fmt.wFormatTag = WAVE_FORMAT_PCM;
  fmt.nChannels = 2;
  fmt.nSamplesPerSec = 22050;
  fmt.wBitsPerSample = 16;
  fmt.nBlockAlign = 4;
  fmt.nAvgBytesPerSec = 22050 * 4;
  HWAVEOUT wave = 0;
  w32_kv("waveOutOpen", (long)waveOutOpen(&wave, WAVE_MAPPER, &fmt, 0, 0, CALLBACK_NULL));
  if (t) {
    WaitForSingleObject(t, 10000);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    w32_kv("thread code", (long)code);
    CloseHandle(t);
  }
  if (timer) timeKillEvent(timer);
  if (wave) waveOutClose(wave);
}

static int threads(void) {
  DWORD id = 0;
  HANDLE suspended = CreateThread(0, 0, worker, 0, CREATE_SUSPENDED, &id);
  w32_kv("devices", waveOutGetNumDevs());
  w32_puts("ready\n");
  wait_for("C:\\go");
  w32_puts("limited\n");
  thread_calls(suspended);
  w32_puts("ready again\n");
  wait_for("C:\\go2");
  w32_puts("unlimited\n");
  thread_calls(suspended);
  WaitForSingleObject(suspended, 10000);
  DWORD code = 0;
  GetExitCodeThread(suspended, &code);
  w32_kv("suspended thread code", (long)code);
  w32_puts("went on\n");
  return 0;
}

int w32_main(void) {
  char mode[16];
  w32_arg(0, mode, sizeof mode);
  if (w32_streq(mode, "files")) return files();
  if (w32_streq(mode, "size")) return size();
  if (w32_streq(mode, "threads")) return threads();
  w32_puts("usage: w32limits files|size|threads\n");
  return 2;
}
