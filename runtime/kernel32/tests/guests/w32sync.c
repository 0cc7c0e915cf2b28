/* w32sync.exe: events (manual and auto reset), mutexes (one abandoned) and
 * WaitForMultipleObjects across threads, and a file and a shared-memory
 * mapping. Prints only what does not depend on scheduling. */
#include "w32_guest.h"

/* w32_main creates these handles before it starts the threads that use them. write_shared does not
   use shm: it opens the mapping by name, which works only while the mapping exists. */
static HANDLE manual, autoev, mutex, shm;
/* The workers change both only while they hold mutex; volatile alone would not make the read, add
   and write one step. */
static volatile LONG counter, woken;

static DWORD WINAPI wait_manual(void *p) {
  (void)p;
  return WaitForSingleObject(manual, INFINITE) == WAIT_OBJECT_0 ? 0 : 1;
}

static DWORD WINAPI wait_auto(void *p) {
  (void)p;
  WaitForSingleObject(autoev, INFINITE);
  WaitForSingleObject(mutex, INFINITE);
  woken++;
  ReleaseMutex(mutex);
  return 0;
}

static DWORD WINAPI count(void *p) {
  (void)p;
  for (int i = 0; i < 1000; i++) {
    WaitForSingleObject(mutex, INFINITE);
    LONG v = counter;
    /* Ten times a thread (i = 0, 100, ... 900) the pause falls between the read and the write of
       counter, so a mutex that let two threads in would lose increments. */
    if (i % 100 == 0) w32_pause(0);
    counter = v + 1;
    ReleaseMutex(mutex);
  }
  return 0;
}

/* Ends without ReleaseMutex, which is what leaves the mutex abandoned. */
static DWORD WINAPI take_and_end(void *p) { return WaitForSingleObject((HANDLE)p, 0); }

static DWORD WINAPI write_shared(void *p) {
  HANDLE m = OpenFileMappingA(FILE_MAP_WRITE, FALSE, "w32sync-shm");
  char *view = (char *)MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0);
  const char *text = (const char *)p;
  int i = 0;
  /* Tests the character just copied, so the terminating null goes across too: "shared text" fills
     view[100] to view[111]. */
  do view[100 + i] = text[i];
  while (text[i++]);
  CloseHandle(m);
  return 0;
}

int w32_main(void) {
  HANDLE t[4];
  manual = CreateEventA(0, TRUE, FALSE, 0);
  autoev = CreateEventA(0, FALSE, FALSE, 0);
  mutex = CreateMutexA(0, FALSE, "w32sync-mutex");

  /* A manual-reset event releases every waiter and stays set. */
  for (int i = 0; i < 3; i++) t[i] = CreateThread(0, 0, wait_manual, 0, 0, 0);
  /* The event is not set yet, so no thread can end and the wait times out (258). */
  w32_kv("before set", WaitForMultipleObjects(3, t, FALSE, 50));
  SetEvent(manual);
  w32_kv("all waiters done", WaitForMultipleObjects(3, t, TRUE, 10000));
  w32_kv("still set", WaitForSingleObject(manual, 0));
  ResetEvent(manual);
  w32_kv("after reset", WaitForSingleObject(manual, 0));
  for (int i = 0; i < 3; i++) CloseHandle(t[i]);

  /* An auto-reset event releases one waiter per set. */
  for (int i = 0; i < 2; i++) t[i] = CreateThread(0, 0, wait_auto, 0, 0, 0);
  w32_pause(50);
  SetEvent(autoev);
  /* Returns the index of the thread that ended, so 1 - first is the other one: 0 gives 1. */
  DWORD first = WaitForMultipleObjects(2, t, FALSE, 10000);
  w32_kv("one finished", first < 2);
  w32_kv("other still waiting", WaitForSingleObject(t[1 - first], 100));
  w32_kv("woken", woken);
  SetEvent(autoev);
  w32_kv("both finished", WaitForMultipleObjects(2, t, TRUE, 10000));
  w32_kv("woken", woken);
  /* Each of the two sets was used up by one waiter, so this times out. */
  w32_kv("event consumed", WaitForSingleObject(autoev, 0));
  for (int i = 0; i < 2; i++) CloseHandle(t[i]);

  /* A mutex guards a counter four threads raise. */
  for (int i = 0; i < 4; i++) t[i] = CreateThread(0, 0, count, 0, 0, 0);
  w32_kv("counters done", WaitForMultipleObjects(4, t, TRUE, 30000));
  /* 4 threads of 1000 rounds: 4000 if no increment was lost. */
  w32_kv("counter", counter);
  for (int i = 0; i < 4; i++) CloseHandle(t[i]);

  /* Recursion, release by the owner only, names. */
  HANDLE own = CreateMutexA(0, TRUE, 0);
  /* Created owned, so this wait makes the count 2: two releases succeed and the third fails. */
  w32_kv("wait own", WaitForSingleObject(own, 0));
  w32_kv("release", ReleaseMutex(own));
  w32_kv("release", ReleaseMutex(own));
  w32_kv("release unowned", ReleaseMutex(own));
  /* A mutex whose owner thread ends goes to the next wait, abandoned. */
  HANDLE left = CreateMutexA(0, FALSE, 0);
  HANDLE taker = CreateThread(0, 0, take_and_end, left, 0, 0);
  w32_kv("owner ended", WaitForSingleObject(taker, 10000));
  CloseHandle(taker);
  /* Returns WAIT_ABANDONED (128) yet still gives this thread ownership; the next wait is an
     ordinary recursive one, hence two good releases again. */
  w32_kv("abandoned", WaitForSingleObject(left, 10000));
  w32_kv("taken again", WaitForSingleObject(left, 0));
  w32_kv("release", ReleaseMutex(left));
  w32_kv("release", ReleaseMutex(left));
  w32_kv("release unowned", ReleaseMutex(left));
  CloseHandle(left);
  HANDLE same = CreateMutexA(0, FALSE, "w32sync-mutex");
  /* The first mutex still holds the name, so the call opened that one and set ERROR_ALREADY_EXISTS
     (183). */
  w32_kv("existing name", w32_last_error());
  /* Events and mutexes share one namespace, so a name held by a mutex cannot make an event. */
  w32_kv("event by mutex name", CreateEventA(0, FALSE, FALSE, "w32sync-mutex") != 0);
  w32_kv("error", (long)w32_last_error());
  CloseHandle(same);
  w32_kv("no handles", WaitForMultipleObjects(0, t, FALSE, 0));
  w32_kv("error", (long)w32_last_error());
  w32_kv("file handle", WaitForSingleObject(GetStdHandle(STD_OUTPUT_HANDLE), 0));
  w32_kv("error", (long)w32_last_error());

  /* A file mapping written through a view, read back through the file. */
  HANDLE f = CreateFileA("C:\\map.bin", GENERIC_READ | GENERIC_WRITE, 0, 0, CREATE_ALWAYS, 0, 0);
  /* The new file is empty; the mapping's size extends it to 8192 bytes, whatever is written. */
  HANDLE m = CreateFileMappingA(f, 0, PAGE_READWRITE, 0, 8192, 0);
  char *view = (char *)MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0);
  w32_kv("view", view != 0);
  for (int i = 0; i < 7; i++) view[4096 + i] = "mapped!"[i];
  w32_kv("unmap", UnmapViewOfFile(view));
  CloseHandle(m);
  w32_kv("file size", (long)GetFileSize(f, 0));
  char buf[8] = {0};
  DWORD n;
  SetFilePointer(f, 4096, 0, FILE_BEGIN);
  /* Reads 7 bytes into 8 zeroed ones, so buf stays null-terminated. */
  ReadFile(f, buf, 7, &n, 0);
  w32_puts("through the file: ");
  w32_puts(buf);
  w32_puts("\n");
  CloseHandle(f);

  /* Shared memory seen by another thread's view. */
  shm = CreateFileMappingA(INVALID_HANDLE_VALUE, 0, PAGE_READWRITE, 0, 4096, "w32sync-shm");
  char *mine = (char *)MapViewOfFile(shm, FILE_MAP_WRITE, 0, 0, 0);
  HANDLE w = CreateThread(0, 0, write_shared, (void *)"shared text", 0, 0);
  /* The writer must be done before its text is read through mine. */
  WaitForSingleObject(w, 10000);
  CloseHandle(w);
  w32_puts("shared: ");
  w32_puts(mine + 100);
  w32_puts("\n");
  return 0;
}
