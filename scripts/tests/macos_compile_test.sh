#!/usr/bin/env bash
# The macOS compile check (scripts/macos_compile.sh) on a small tree of its
# own, a git repository as the real one is: a Linux-only call or header in a
# product file fails it, naming that file and its error (an error in a
# header too, after the file that includes it); include folders of the
# Linux build other than the project's and the named libraries' are left
# out, Linux's /usr/include above all; the stand-ins are said to be
# unchecked; a clean file passes and becomes a Mach-O object for arm64;
# tests, samples and what --except drops are not compiled.
set -uo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/runtime/tests" "$tree/setup/sample" "$work/build"
cp "$src/scripts/macos_compile.sh" "$tree/scripts/"
cp -r "$src/scripts/macos_standins" "$tree/scripts/"
# A Linux-only call outside a platform file, a Linux-only header, and the
# portable form of the first.
printf '#include <fcntl.h>\n#include <unistd.h>\nint OpenPipe(int* fds) { return pipe2(fds, O_CLOEXEC); }\n' \
  >"$tree/runtime/pipes.cpp"
printf '#include <sys/epoll.h>\nint Poller() { return epoll_create1(0); }\n' >"$tree/runtime/poller.cpp"
printf '#include <fcntl.h>\n#include <unistd.h>\n#include <vector>\nint OpenPipe(int* fds) {\n  std::vector<int> v(2);\n  return pipe(fds) == 0 ? fcntl(fds[0], F_SETFD, FD_CLOEXEC) : -1;\n}\n' \
  >"$tree/runtime/clean.cpp"
# A header of a library the product does not name, in a folder its Linux
# build gets from pkg-config (as blkid's through GLib's).
mkdir -p "$work/sys/blkid"
printf 'typedef struct blkid_struct_cache *blkid_cache;\nint blkid_get_cache(blkid_cache *cache, const char *filename);\n' \
  >"$work/sys/blkid/blkid.h"
printf '#include <blkid.h>\nint Cache() { blkid_cache c; return blkid_get_cache(&c, 0); }\n' >"$tree/setup/views.cpp"
# An error in a header of the tree: named with the file that includes it.
printf 'inline int Broken() { return undeclared_here; }\n' >"$tree/runtime/broken.h"
printf '#include "runtime/broken.h"\nint UsesIt() { return Broken(); }\n' >"$tree/runtime/uses_broken.cpp"
# The Linux build's flags: Linux's /usr/include whole for the poller, the
# foreign folder for the views; the others take the tree's folders.
cat >"$work/build/compile_commands.json" <<JSON
[
 {"directory": "$work/build", "file": "$tree/runtime/poller.cpp",
  "arguments": ["clang++", "-I/usr/include", "-isystem", "/usr/include", "-std=c++20", "-c", "$tree/runtime/poller.cpp"]},
 {"directory": "$work/build", "file": "$tree/setup/views.cpp",
  "arguments": ["clang++", "-I$tree", "-isystem", "$work/sys/blkid", "-std=c++20", "-c", "$tree/setup/views.cpp"]}
]
JSON
# Not the product: these would fail, and must not be compiled.
cp "$tree/runtime/pipes.cpp" "$tree/runtime/tests/pipes_test.cpp"
cp "$tree/runtime/pipes.cpp" "$tree/setup/sample/pipes.cpp"
git -C "$tree" init -q && git -C "$tree" add -A

check() { # label, want status 0 or 1, must say (|-separated), must not say, arguments...
  local label=$1 want=$2 says=$3 never=$4
  shift 4
  local out rc s
  out=$(TALVO_BUILD_DIR="$work/build" bash "$tree/scripts/macos_compile.sh" -j 3 "$@" 2>&1)
  rc=$?
  local bad=0
  { [ "$want" = 0 ] && [ "$rc" != 0 ]; } || { [ "$want" != 0 ] && [ "$rc" = 0 ]; } && bad=1
  IFS='|' read -ra musts <<<"$says"
  for s in "${musts[@]}"; do [[ $out == *"$s"* ]] || bad=1; done
  if [ -n "$never" ] && [[ $out == *"$never"* ]]; then bad=1; fi
  if [ "$bad" = 1 ]; then
    echo "FAIL: $label: macos_compile.sh $* exited $rc and said:"
    echo "$out" | sed 's/^/  /'
    fail=1
  fi
}

# case: label | status | what it must say | what it must not say | arguments
check "the whole tree" 1 \
  "  runtime/pipes.cpp:3:33: error: use of undeclared identifier 'pipe2'|  runtime/poller.cpp:1:10: fatal error: 'sys/epoll.h' file not found|  setup/views.cpp:1:10: fatal error: 'blkid.h' file not found|  runtime/uses_broken.cpp: runtime/broken.h:1:30: error: use of undeclared identifier 'undeclared_here'|4 of 5 files do not compile|not checked against Apple's own headers (stand-ins in scripts/macos_standins): mach-o/getsect.h|include folders of this machine left out: $work/sys/blkid /usr/include" \
  "tests/"
check "the tree without the failing files" 0 "1 files compile for aarch64-macos" "" --except 'pipes|poller|views|broken'
check "one clean file by name" 0 "1 files compile for aarch64-macos" "" runtime/clean.cpp

# The clean file's object is the target's: Mach-O, 64-bit, arm64.
magic=$(od -An -tx1 -N8 "$work/build/macos-compile/obj/0.o" 2>/dev/null | tr -d ' \n')
if [ "$magic" != "cffaedfe0c000001" ]; then
  echo "FAIL: the clean file's object starts with '$magic', not a 64-bit arm64 Mach-O header"
  fail=1
fi
exit $fail
