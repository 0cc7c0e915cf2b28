/* What both native runners (native32_runner.c, native64_runner.c) share: the
   request loop's reads, writes and checks, the fixed regions, and the signal
   handling that ends every run. Plain C, included once by each. */
#ifndef TALVO_LIFTER_ORACLE_RUNNER_IO_H
#define TALVO_LIFTER_ORACLE_RUNNER_IO_H

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "native_proto.h"

static const char* g_runner_name;

static int ReadFull(void* p, size_t n) {
  uint8_t* b = (uint8_t*)p;
  while (n) {
    ssize_t k = read(0, b, n);
    if (k <= 0) return 0;
    b += k;
    n -= (size_t)k;
  }
  return 1;
}

static int WriteFull(const void* p, size_t n) {
  const uint8_t* b = (const uint8_t*)p;
  while (n) {
    ssize_t k = write(1, b, n);
    if (k <= 0) return 0;
    b += k;
    n -= (size_t)k;
  }
  return 1;
}

static int Inside(uint32_t a, uint32_t n, uint32_t base, uint32_t size) {
  return a >= base && n <= size && a - base <= size - n;
}

static void Die(const char* why) {
  fprintf(stderr, "%s: %s\n", g_runner_name, why);
  exit(2);
}

/* A region at its fixed address, filled with `fill`. */
static uint8_t* MapFixed(uint32_t base, uint32_t size, int prot, uint8_t fill) {
  uint8_t* p = mmap((void*)(uintptr_t)base, size, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != (uint8_t*)(uintptr_t)base) Die("cannot map a region at its fixed address");
  if (fill) memset(p, fill, size);
  return p;
}

/* Every end of a run is one of these signals, taken on an alternate stack
   (the guest stack is the snippet's own). */
static void CatchEnds(void (*handler)(int, siginfo_t*, void*)) {
  static uint8_t alt[1 << 16];
  stack_t ss = {.ss_sp = alt, .ss_size = sizeof alt, .ss_flags = 0};
  if (sigaltstack(&ss, NULL) != 0) Die("sigaltstack failed");
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  const int sigs[] = {SIGTRAP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGALRM};
  for (unsigned i = 0; i < sizeof sigs / sizeof sigs[0]; ++i) sigaction(sigs[i], &sa, NULL);
}

/* The next request, its code bytes into `code` (NULL: at their guest
   address) and its data at its address; 0 at the end of the input. */
static int ReadRequest(N32Request* req, uint8_t* code) {
  if (!ReadFull(req, sizeof *req)) return 0;
  if (req->magic != N32_MAGIC) Die("bad request");
  if (!Inside(req->code_addr, req->code_len, N32_CODE_BASE, N32_CODE_SIZE) ||
      !Inside(req->entry, 1, N32_CODE_BASE, N32_CODE_SIZE) ||
      !Inside(req->mem_addr, req->mem_len, N32_DATA_BASE, N32_DATA_SIZE))
    Die("request outside the fixed regions");
  if (!ReadFull(code ? code : (uint8_t*)(uintptr_t)req->code_addr, req->code_len) ||
      !ReadFull((void*)(uintptr_t)req->mem_addr, req->mem_len))
    Die("short request");
  return 1;
}

#endif
