/* w32iocp.exe: overlapped reads of a 64 KiB file through a completion port
 * served by two worker threads. Each read completes at once but reports
 * ERROR_IO_PENDING; the workers take the packets, check the bytes against
 * the pattern for the read's offset, and stop on a packet with key 0. */
#include "w32_guest.h"

#define BLOCK 4096
#define BLOCKS 16

static HANDLE port;
static OVERLAPPED ovs[BLOCKS];
static unsigned char bufs[BLOCKS][BLOCK];
/* Each worker writes only the slot of its own index, so no interlocked calls are needed; the sums
   are read after the wait for both threads. */
static LONG done_packets[2], bad_bytes[2], bytes[2], wrong_key[2];

/* The product's low byte repeats every 256 bytes; the shifted term makes blocks differ, so data
   read from the wrong block shows. Block i starts with 8 * i: offset 4096 gives 0x7000 + 8, cut to
   8. */
static unsigned char pattern(DWORD offset) { return (unsigned char)(offset * 7 + (offset >> 9)); }

static DWORD WINAPI worker(void *param) {
  int me = (int)(INT_PTR)param;
  for (;;) {
    DWORD n = 0;
    /* Preset to a value that is neither key in use, so a key left unwritten counts as wrong
       instead of stopping the worker. */
    ULONG_PTR key = 99;
    OVERLAPPED *ov = 0;
    if (!GetQueuedCompletionStatus(port, &n, &key, &ov, INFINITE)) {
      bad_bytes[me]++;
      break;
    }
    /* Tested before ov is used, as a stop packet carries a null OVERLAPPED. */
    if (key == 0) break;
    if (key != 0x5EED) wrong_key[me]++;
    /* Valid only for packets whose OVERLAPPED lies in ovs; a packet for direct or past would index
       outside bufs. */
    int index = (int)(ov - ovs);
    for (DWORD i = 0; i < n; i++)
      if (bufs[index][i] != pattern(ov->Offset + i)) bad_bytes[me]++;
    bytes[me] += (LONG)n;
    done_packets[me]++;
  }
  return 0;
}

int w32_main(void) {
  static unsigned char data[BLOCKS * BLOCK];
  DWORD n;
  for (DWORD i = 0; i < sizeof data; i++) data[i] = pattern(i);
  HANDLE f = CreateFileA("C:\\iocp\\data.bin", GENERIC_WRITE, 0, 0, CREATE_ALWAYS, 0, 0);
  w32_kv("create without folder", f != INVALID_HANDLE_VALUE);
  w32_kv("error", (long)w32_last_error());
  if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  CreateDirectoryA("C:\\iocp", 0);
  f = CreateFileA("C:\\iocp\\data.bin", GENERIC_WRITE, 0, 0, CREATE_ALWAYS, 0, 0);
  WriteFile(f, data, sizeof data, &n, 0);
  w32_kv("written", (long)n);
  CloseHandle(f);

  f = CreateFileA("C:\\iocp\\data.bin", GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, 0);
  port = CreateIoCompletionPort(f, 0, 0x5EED, 2);
  w32_kv("port", port != 0);
  /* A file handle can be bound to one port only, so this second bind with key 1 should be refused. */
  w32_kv("bind again", CreateIoCompletionPort(f, port, 1, 0) != 0);
  w32_kv("error", (long)w32_last_error());
  HANDLE threads[2];
  for (int i = 0; i < 2; i++) threads[i] = CreateThread(0, 0, worker, (void *)(INT_PTR)i, 0, 0);

  int pending = 0;
  for (int i = 0; i < BLOCKS; i++) {
    ovs[i].Offset = (DWORD)(i * BLOCK);
    if (!ReadFile(f, bufs[i], BLOCK, 0, &ovs[i]) && w32_last_error() == ERROR_IO_PENDING) pending++;
  }
  w32_kv("pending", pending);

  /* With the low bit of hEvent set the read completes without a packet. */
  static OVERLAPPED direct;
  static unsigned char small[8];
  HANDLE ev = CreateEventA(0, TRUE, FALSE, 0);
  direct.Offset = 100;
  direct.hEvent = (HANDLE)((ULONG_PTR)ev | 1);
  w32_kv("direct read", ReadFile(f, small, 8, &n, &direct));
  w32_kv("direct bytes", (long)n);
  w32_kv("direct event", WaitForSingleObject(ev, 0) == WAIT_OBJECT_0);
  w32_kv("direct data ok", small[0] == pattern(100) && small[7] == pattern(107));

  /* Past the end: no packet, ERROR_HANDLE_EOF. */
  static OVERLAPPED past;
  past.Offset = sizeof data;
  w32_kv("read past end", ReadFile(f, small, 8, &n, &past));
  w32_kv("error", (long)w32_last_error());
  w32_kv("status is end of file", past.Internal == 0xC0000011u);

  /* One stop packet for each worker, since a worker leaves after taking one. They are posted after
     the reads because packets leave the port in the order they were queued. */
  PostQueuedCompletionStatus(port, 0, 0, 0);
  PostQueuedCompletionStatus(port, 0, 0, 0);
  /* Prints 0 once both threads have ended, 258 on a timeout. */
  w32_kv("workers done", WaitForMultipleObjects(2, threads, TRUE, 20000));
  w32_kv("packets", done_packets[0] + done_packets[1]);
  w32_kv("bytes", bytes[0] + bytes[1]);
  w32_kv("bad bytes", bad_bytes[0] + bad_bytes[1]);
  w32_kv("wrong keys", wrong_key[0] + wrong_key[1]);

  DWORD got;
  ULONG_PTR key;
  /* Starts non-null so that the clearing by the failed call can be seen. */
  OVERLAPPED *ov = (OVERLAPPED *)1;
  w32_kv("empty port", GetQueuedCompletionStatus(port, &got, &key, &ov, 0));
  w32_kv("error", (long)w32_last_error());
  w32_kv("overlapped cleared", ov == 0);
  CloseHandle(f);
  CloseHandle(port);
  return 0;
}
