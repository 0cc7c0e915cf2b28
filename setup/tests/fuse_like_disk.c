/* A disk like exFAT and FAT through FUSE, in the test's own process: the
 * executable's rename and renameat2 stand in for the C library's, so the
 * engine linked into it meets a disk without a rename that refuses to
 * replace (renameat2's flags answer EINVAL, as FUSE does) and, when asked,
 * one that keeps a moved folder's name and loses its files (fusefat).
 * Every rename is shown to a hook first, which sees the disk as it is
 * before the move. A folder can be listed in the order of its names' bytes,
 * so that what code does with a listing does not hang on the order a disk
 * happens to give. Linux only. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fuse_like_disk.h"

volatile int fuse_like_no_flags = 0;
volatile int fuse_like_loses_moved_files = 0;
volatile int fuse_like_lists_by_name = 0;
void (*volatile fuse_like_before_rename)(const char* from, const char* to) = 0;

static void lose_files(const char* folder) {
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  struct dirent* e;
  while ((e = readdir(d)) != 0)
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlinkat(fd, e->d_name, 0);
  closedir(d);
}

static int move(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (flags != 0 && fuse_like_no_flags) {
    errno = EINVAL;
    return -1;
  }
  if (fuse_like_before_rename) fuse_like_before_rename(from, to);
  int rc = (int)syscall(SYS_renameat2, from_dir, from, to_dir, to, flags);
  struct stat st;
  if (rc == 0 && fuse_like_loses_moved_files && fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode) && from_dir == AT_FDCWD && to_dir == AT_FDCWD)
    lose_files(to);
  return rc;
}

int rename(const char* from, const char* to) { return move(AT_FDCWD, from, AT_FDCWD, to, 0); }

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return move(from_dir, from, to_dir, to, 0);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return move(from_dir, from, to_dir, to, flags);
}

/* Listings read whole and sorted, by the folder they were read from. */
struct listing {
  DIR* dir;
  struct dirent* entries;
  size_t count, next;
};
static struct listing listings[64];
static pthread_mutex_t listings_lock = PTHREAD_MUTEX_INITIALIZER;

static int by_name(const void* a, const void* b) {
  return strcmp(((const struct dirent*)a)->d_name, ((const struct dirent*)b)->d_name);
}

struct dirent* readdir(DIR* d) {
  static struct dirent* (*real)(DIR*);
  if (!real) real = (struct dirent * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir");
  pthread_mutex_lock(&listings_lock);
  struct listing* l = 0;
  for (size_t i = 0; i < sizeof listings / sizeof *listings; ++i)
    if (listings[i].dir == d) l = &listings[i];
  if (!l && fuse_like_lists_by_name) {
    for (size_t i = 0; i < sizeof listings / sizeof *listings && !l; ++i)
      if (!listings[i].dir) l = &listings[i];
    if (l) {
      l->dir = d;
      l->entries = 0;
      l->count = l->next = 0;
      for (struct dirent* e; (e = real(d)) != 0;) {
        l->entries = realloc(l->entries, (l->count + 1) * sizeof *l->entries);
        l->entries[l->count++] = *e;
      }
      qsort(l->entries, l->count, sizeof *l->entries, by_name);
    }
  }
  struct dirent* out = l ? (l->next < l->count ? &l->entries[l->next++] : 0) : real(d);
  pthread_mutex_unlock(&listings_lock);
  return out;
}

int closedir(DIR* d) {
  static int (*real)(DIR*);
  if (!real) real = (int (*)(DIR*))dlsym(RTLD_NEXT, "closedir");
  pthread_mutex_lock(&listings_lock);
  for (size_t i = 0; i < sizeof listings / sizeof *listings; ++i)
    if (listings[i].dir == d) {
      free(listings[i].entries);
      listings[i].dir = 0;
    }
  pthread_mutex_unlock(&listings_lock);
  return real(d);
}
