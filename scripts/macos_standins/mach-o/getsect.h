// Stand-in, for the macOS compile check only (scripts/macos_compile.sh), of
// an SDK header Zig does not ship: what the product uses of it, declared as
// macOS's getsectiondata(3) gives it. The target's build uses Apple's own.
#pragma once
#include <mach-o/loader.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
extern uint8_t* getsegmentdata(const struct mach_header_64* mhp, const char* segname, unsigned long* size);
extern uint8_t* getsectiondata(const struct mach_header_64* mhp, const char* segname, const char* sectname,
                               unsigned long* size);
#ifdef __cplusplus
}
#endif
