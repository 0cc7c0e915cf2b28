/* Integer work for speed comparisons: hashing, CRC, sorting and string
 * search over data made by a fixed generator. "bench.exe N" repeats the
 * work N times (default 1); each round's data depends on the round. */
#include "tg.h"

/* Each routine has few call sites and is static, so the compiler would be free to fold it into its
   caller; this keeps them as real calls. */
#define NOINL __attribute__((noinline))
#define TEXT_LEN 65536
#define NUMS 4096

static uint32_t g_seed;
/* Arithmetic wraps modulo 2^32, and the low bits of such a generator repeat quickly: the lowest
   two have a period of four draws. Callers that need a small value should take the high bits. */
static uint32_t next(void) {
  g_seed = g_seed * 1664525u + 1013904223u;
  return g_seed;
}

NOINL static uint32_t fnv1a(const unsigned char *p, unsigned n) {
  uint32_t h = 2166136261u;
  while (n--) h = (h ^ *p++) * 16777619u;
  return h;
}

static uint32_t crc_table[256];
/* Fills the table crc32 reads, one entry per byte value, by shifting eight bits out at the low
   end. It must run before the first crc32 call. */
NOINL static void crc_init(void) {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crc_table[i] = c;
  }
}
NOINL static uint32_t crc32(const unsigned char *p, unsigned n) {
  /* Starting from all ones makes leading zero bytes count; from zero they would leave the state
     unchanged. */
  uint32_t c = 0xFFFFFFFFu;
  while (n--) c = crc_table[(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

static void swap(int32_t *a, int32_t *b) {
  int32_t t = *a;
  *a = *b;
  *b = t;
}
/* Sorts v[lo..hi], both ends included. An empty or one-element range falls straight through the
   loop. */
NOINL static void quicksort(int32_t *v, int lo, int hi) {
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    /* Puts the three samples in order, so v[lo] <= pivot <= v[hi]. The scans below have no bounds
       check and rely on these ends to stop them. */
    if (v[mid] < v[lo]) swap(&v[mid], &v[lo]);
    if (v[hi] < v[lo]) swap(&v[hi], &v[lo]);
    if (v[hi] < v[mid]) swap(&v[hi], &v[mid]);
    /* A copy, since the swaps below may move the element at mid. */
    int32_t pivot = v[mid];
    int i = lo, j = hi;
    while (i <= j) {
      while (v[i] < pivot) i++;
      while (v[j] > pivot) j--;
      if (i <= j) swap(&v[i++], &v[j--]);
    }
    /* Recurses into the shorter part and loops on the longer one. Each nested call gets at most
       half the range, so 4096 numbers need about twelve levels even with bad pivots. */
    if (j - lo < hi - i) {
      quicksort(v, lo, j);
      lo = i;
    } else {
      quicksort(v, i, hi);
      hi = j;
    }
  }
}

/* Restores the max-heap below start, in v[0..n-1]. Both subtrees of start must already be heaps. */
NOINL static void sift(uint32_t *v, int start, int n) {
  int root = start;
  while (2 * root + 1 < n) {
    int child = 2 * root + 1;
    if (child + 1 < n && v[child] < v[child + 1]) child++;
    if (v[root] >= v[child]) return;
    uint32_t t = v[root];
    v[root] = v[child];
    v[child] = t;
    root = child;
  }
}
NOINL static void heapsort(uint32_t *v, int n) {
  /* Starts at the last node that has a child: for 4096 elements 2047, whose only child is 4095. */
  for (int i = n / 2 - 1; i >= 0; i--) sift(v, i, n);
  for (int end = n - 1; end > 0; end--) {
    uint32_t t = v[0];
    v[0] = v[end];
    v[end] = t;
    sift(v, 0, end);
  }
}

NOINL static unsigned count_naive(const unsigned char *t, unsigned n, const char *pat, unsigned m) {
  unsigned hits = 0;
  /* Written as i + m <= n because n - m would wrap for a pattern longer than the text. Advancing
     by one counts overlapping matches. */
  for (unsigned i = 0; i + m <= n; i++) {
    unsigned k = 0;
    while (k < m && t[i + k] == (unsigned char)pat[k]) k++;
    hits += k == m;
  }
  return hits;
}

/* Compares from the pattern's end, then moves on by the shift of the text byte under its last
   position. Needs m >= 1, as an empty pattern would give shifts of 0. */
NOINL static unsigned count_horspool(const unsigned char *t, unsigned n, const char *pat, unsigned m) {
  unsigned shift[256];
  for (int i = 0; i < 256; i++) shift[i] = m;
  /* The pattern's last byte is left out, or its shift would be 0 and the search would stall. For
     "abca": a 3, b 2, c 1, all others 4. */
  for (unsigned i = 0; i + 1 < m; i++) shift[(unsigned char)pat[i]] = m - 1 - i;
  unsigned hits = 0;
  for (unsigned i = 0; i + m <= n; i += shift[t[i + m - 1]]) {
    unsigned k = m;
    while (k > 0 && t[i + k - 1] == (unsigned char)pat[k - 1]) k--;
    hits += k == 0;
  }
  return hits;
}

NOINL static uint32_t mulmod_chain(uint64_t x, unsigned steps) {
  const uint64_t p = 0xFFFFFFFBull; /* the largest 32-bit prime */
  uint64_t acc = 1;
  for (unsigned i = 0; i < steps; i++) {
    /* Both factors are below p and so below 2^32, which keeps the product within 64 bits. */
    acc = (acc * (x % p)) % p;
    x = x * 6364136223846793005ull + 1442695040888963407ull;
  }
  return (uint32_t)acc;
}

int tg_main(void) {
  int rounds = tg_arg_int(1);
  HANDLE heap = GetProcessHeap();
  unsigned char *text = HeapAlloc(heap, 0, TEXT_LEN);
  int32_t *nums = HeapAlloc(heap, 0, NUMS * sizeof(int32_t));
  uint32_t *unums = HeapAlloc(heap, 0, NUMS * sizeof(uint32_t));
  if (!text || !nums || !unums) tg_fail("HeapAlloc");
  crc_init();
  static const char *const pats[] = {"abca", "dd", "abcdabcd", "cab"};
  uint32_t total = 0;
  for (int r = 0; r < rounds; r++) {
    g_seed = 12345u + (uint32_t)r;
    /* The top two bits pick one of four letters, so the short patterns occur often. */
    for (unsigned i = 0; i < TEXT_LEN; i++) text[i] = (unsigned char)("abcd"[next() >> 30]);
    for (unsigned i = 0; i < NUMS; i++) {
      nums[i] = (int32_t)next();
      unums[i] = next() >> 7;
    }
    uint32_t h = fnv1a(text, TEXT_LEN);
    uint32_t c = crc32(text, TEXT_LEN);
    quicksort(nums, 0, NUMS - 1);
    heapsort(unums, NUMS);
    uint32_t sorted = 1, sum = 0;
    for (unsigned i = 1; i < NUMS; i++) {
      sorted &= nums[i - 1] <= nums[i] && unums[i - 1] <= unums[i];
      /* The factor 31 makes the sum depend on the order as well as the values. It starts at index
         1, so element 0 enters only the order check. */
      sum = sum * 31 + (uint32_t)nums[i] + unums[i];
    }
    unsigned hits[4];
    for (int k = 0; k < 4; k++) {
      unsigned m = (unsigned)__builtin_strlen(pats[k]);
      hits[k] = count_horspool(text, TEXT_LEN, pats[k], m);
      /* The two searches check each other; both must count overlaps, as "dd" twice in "ddd". */
      if (hits[k] != count_naive(text, TEXT_LEN, pats[k], m)) tg_fail("search");
    }
    uint32_t mm = mulmod_chain(0x123456789ull + (uint64_t)r, 200);
    tg_puts("round ");
    tg_put_dec(r);
    tg_puts(": fnv ");
    tg_put_hex(h);
    tg_puts(" crc ");
    tg_put_hex(c);
    tg_puts(" sort ");
    tg_put_dec((int32_t)sorted);
    tg_puts(" ");
    tg_put_hex(sum);
    tg_puts(" hits");
    for (int k = 0; k < 4; k++) {
      tg_puts(" ");
      tg_put_udec(hits[k]);
    }
    tg_puts(" mulmod ");
    tg_put_hex(mm);
    tg_nl();
    total ^= h ^ c ^ sum ^ mm;
  }
  tg_kv_hex("total", total);
  HeapFree(heap, 0, text);
  HeapFree(heap, 0, nums);
  HeapFree(heap, 0, unums);
  return 0;
}
