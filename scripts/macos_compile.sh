#!/usr/bin/env bash
# Compiles every product source file for the target, macOS on arm64, with
# the macOS libc and libc++ headers that Zig ships (scripts/install_deps.sh
# installs it): a Linux-only call, header or type fails here, on Linux,
# before it reaches the target. Nothing is linked or run.
#
#   macos_compile.sh [-j JOBS] [--except REGEX] [FILE...]
#
# Without FILEs: every C and C++ file git knows in the tree, less tests,
# benches, fuzzers, demos, the lifter's processor oracle and form runner,
# and the samples (the rules are below), so a new file is covered without
# being named. --except drops the files whose path (relative to the tree)
# matches REGEX. Each file is compiled to an object with the defines and
# include folders its Linux build uses (the build folder's
# compile_commands.json; TALVO_BUILD_DIR, else build/); its generated
# headers must be there. Linux's /usr/include as a whole is never on the
# path: only the folders of the third-party libraries the product uses.
# Fails naming each file that does not compile and its first error.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TALVO_BUILD_DIR:-$root/build}
zig=${TALVO_ZIG_PREFIX:-/opt/talvo/zig}/zig
target=aarch64-macos.13.0
jobs=$(nproc)
except=
files=()
while [ $# -gt 0 ]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --except) except=$2; shift 2 ;;
    -*) echo "macos_compile: unknown option $1" >&2; exit 2 ;;
    *) files+=("$1"); shift ;;
  esac
done

[ -x "$zig" ] || { echo "macos_compile: no Zig at $zig: run scripts/install_deps.sh" >&2; exit 1; }
[ -f "$build/compile_commands.json" ] ||
  { echo "macos_compile: no $build/compile_commands.json: configure and build first" >&2; exit 1; }

# What is not the product: tests, benches, fuzzers (all under tests/ too),
# demos, the lifter's processor oracle and the form runner that drives it,
# the setup sample, and the sample game (a Windows program and its Linux
# twin).
not_product='(^|/)(tests|bench|demo)/|fuzz|^lifter/(oracle|forms)/|^setup/sample/|^samples/'
if [ ${#files[@]} -eq 0 ]; then
  mapfile -t files < <(git -C "$root" ls-files -- '*.c' '*.cc' '*.cpp' '*.mm' |
    grep -Ev "$not_product")
  [ ${#files[@]} -gt 0 ] || { echo "macos_compile: git lists no source files in $root" >&2; exit 1; }
fi
if [ -n "$except" ]; then
  mapfile -t files < <(printf '%s\n' "${files[@]}" | grep -Ev -- "$except" || true)
fi

out=${TALVO_MACOS_COMPILE_OUT:-$build/macos-compile}
rm -rf "$out/obj" "$out/args" "$out/errors"
mkdir -p "$out/obj" "$out/args" "$out/errors" "$out/include"
# Zig's caches stay in the build folder, never under the user's home.
export ZIG_GLOBAL_CACHE_DIR=$out/zig-cache ZIG_LOCAL_CACHE_DIR=$out/zig-cache

# The third-party headers: one folder of links to each library's own folder
# (OpenSSL's is split in two, its configuration beside the machine's other
# headers), so nothing else of /usr/include is seen.
inc=$out/include
rm -rf "$inc" && mkdir -p "$inc/openssl"
for d in Zydis Zycore vulkan vk_video glslang spirv_cross woff2 fontconfig unicode; do
  ln -s "/usr/include/$d" "$inc/$d"
done
ln -s /usr/include/openssl/* /usr/include/"$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)"/openssl/* "$inc/openssl/"

# Headers of Apple's SDK that Zig does not ship (it has the C library's,
# not the kernel's or the frameworks'): stand-ins of our own declare what the
# product uses of them, so those uses are not checked against Apple's.
standins=$root/scripts/macos_standins
if [ -d "$standins" ]; then
  echo "macos_compile: not checked against Apple's own headers (stand-ins in scripts/macos_standins):" \
    $(cd "$standins" && find . -name '*.h' | sed 's|^\./||' | sort)
fi

# One argument file per source: its flags from compile_commands.json (the
# defines, the include folders, the standard), less what is this machine's
# (x86-64 paths, sanitizers, optimisation), plus the target's.
TALVO_ROOT=$root TALVO_BUILD=$build TALVO_OUT=$out TALVO_INC=$inc TALVO_SDL3=${SDL3_PREFIX:-/opt/talvo/sdl3} \
  TALVO_STANDINS=$standins TALVO_MULTIARCH="$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)" python3 - "${files[@]}" <<'EOF'
import json, os, shlex, sys
root, build, out = os.environ['TALVO_ROOT'], os.environ['TALVO_BUILD'], os.environ['TALVO_OUT']
entries = {}
for e in json.load(open(os.path.join(build, 'compile_commands.json'))):
    path = os.path.normpath(os.path.join(e['directory'], e['file']))
    args = e['arguments'] if 'arguments' in e else shlex.split(e['command'])
    entries.setdefault(path, args)  # the first build of a file compiled twice
# Only the project's own folders and those of the third-party libraries
# the product uses (pkg-config adds more, such as blkid's and libmount's
# through GLib, which would let a Linux-only header pass unseen).
named = ['/usr/include/' + d for d in (
    'cairo', 'freetype2', 'fribidi', 'glib-2.0', 'harfbuzz', 'libpng16', 'pango-1.0', 'pixman-1',
    'spirv_cross')] + [os.path.join('/usr/lib', os.environ['TALVO_MULTIARCH'], 'glib-2.0/include'),
                       os.path.join(os.environ['TALVO_SDL3'], 'include')]
left_out = set()
def under(path, folder):
    return path == folder or path.startswith(folder.rstrip('/') + '/')
def allowed_include(path):
    path = os.path.normpath(os.path.join(root, path))
    if under(path, root) or under(path, build) or path in named:
        return True
    left_out.add(path)
    return False
for i, f in enumerate(sys.argv[1:]):
    path = os.path.normpath(os.path.join(root, f))
    cxx = not path.endswith('.c')
    flags = []
    args = entries.get(path)
    if args:
        it = iter(args[1:])
        for a in it:
            if a in ('-isystem', '-I', '-D', '-include'):
                v = next(it)
                if a == '-D' or a == '-include' or allowed_include(v):
                    flags += [a, v]
            elif a.startswith('-I'):
                if allowed_include(a[2:]):
                    flags.append(a)
            elif a.startswith('-D'):
                # The x86-64 host's own instruction paths are not the target's.
                if not a.startswith('-DTALVO_X86_HOST_PATHS'):
                    flags.append(a)
            elif a.startswith('-std='):
                flags.append(a)
    else:
        # A file the Linux build does not compile (a macOS-only one, or one
        # handed in by name): the tree's and the build's folders.
        flags = ['-I' + root, '-I' + build, '-std=c++20' if cxx else '-std=c11']
    # What the build defines on macOS only (gfx/CMakeLists.txt: Metal's
    # shaders).
    for prefix, define in (('gfx/', '-DTALVO_GFX_SHADER_MSL'),):
        if os.path.relpath(path, root).startswith(prefix):
            flags.append(define)
    if not any(a.startswith('-std=') for a in flags):
        flags.append('-std=c++20' if cxx else '-std=c11')
    flags += ['-isystem', os.environ['TALVO_STANDINS'], '-isystem', os.environ['TALVO_INC'],
              '-isystem', os.path.join(os.environ['TALVO_SDL3'], 'include')]
    obj = os.path.join(out, 'obj', '%d.o' % i)
    with open(os.path.join(out, 'args', str(i)), 'w') as a:
        a.write('\n'.join([path, 'c++' if cxx else 'cc', obj] + flags) + '\n')
if left_out:
    print('macos_compile: include folders of this machine left out:', ' '.join(sorted(left_out)))
EOF

# One file: its first error, if any, into errors/N.first. To an object, not
# only -fsyntax-only: code generation meets what parsing does not (inline
# assembly and intrinsics of another processor). Zig 0.11's "unable to build
# C object: FileNotFound" (seen with -fsyntax-only) is not taken for an
# error; only the compiler's own diagnostics and its status count.
compile_one() {
  local n=$1 path driver obj log
  mapfile -t a <"$out/args/$n"
  path=${a[0]} driver=${a[1]} obj=${a[2]}
  log=$out/errors/$n.log
  if ! "$zig" "$driver" -target "$target" -c -o "$obj" "${a[@]:3}" "$path" >"$log" 2>&1 ||
    grep -q ': error: \|: fatal error: ' "$log"; then
    local first
    first=$(grep -m1 -E ': (fatal )?error: ' "$log" || true)
    [ -n "$first" ] || first=$(grep -v -m1 'unable to build C object: FileNotFound' "$log" || true)
    first=${first//"$root"\//}
    local rel=${path#"$root"/}
    # The file, then its first error (which names the file itself when the
    # error is in it, not in a header).
    [[ $first == "$rel:"* ]] || first="$rel: ${first:-the compiler failed without saying why}"
    printf '%s\n' "$first" >"$out/errors/$n.first"
  fi
}
export -f compile_one
export out zig target root
count=${#files[@]}
seq 0 $((count - 1)) | xargs -P "$jobs" -I{} bash -c 'compile_one {}'

mapfile -t failed < <(cat "$out"/errors/*.first 2>/dev/null | sort)
if [ ${#failed[@]} -gt 0 ]; then
  echo "macos_compile: ${#failed[@]} of $count files do not compile for $target (logs in $out/errors):" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "macos_compile: $count files compile for $target"
