/* The switches of fuse_like_disk.c. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* renameat2 with flags fails with EINVAL. */
extern volatile int fuse_like_no_flags;
/* A folder moved keeps its name and loses the files it held. */
extern volatile int fuse_like_loses_moved_files;
/* A folder is listed in the order of its names' bytes. */
extern volatile int fuse_like_lists_by_name;
/* Called before each rename with its two names, when set. */
extern void (*volatile fuse_like_before_rename)(const char* from, const char* to);

#ifdef __cplusplus
}
#endif
