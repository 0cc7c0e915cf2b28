/* The few C library routines that gcc may call on its own (structure copies,
 * zeroing loops). Guests link no C runtime DLL, so they carry these. Only the
 * Windows build uses this file; the native build has the host's libc. */
#include <stddef.h>

#define TG_PLAIN __attribute__((optimize("no-tree-loop-distribute-patterns"), used))

TG_PLAIN void *memcpy(void *dst, const void *src, size_t n) {
  unsigned char *d = dst;
  const unsigned char *s = src;
  while (n--) *d++ = *s++;
  return dst;
}

TG_PLAIN void *memmove(void *dst, const void *src, size_t n) {
  unsigned char *d = dst;
  const unsigned char *s = src;
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    while (n--) d[n] = s[n];
  }
  return dst;
}

TG_PLAIN void *memset(void *dst, int c, size_t n) {
  unsigned char *d = dst;
  while (n--) *d++ = (unsigned char)c;
  return dst;
}

TG_PLAIN int memcmp(const void *a, const void *b, size_t n) {
  const unsigned char *x = a, *y = b;
  for (; n; n--, x++, y++)
    if (*x != *y) return *x - *y;
  return 0;
}

TG_PLAIN size_t strlen(const char *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}
