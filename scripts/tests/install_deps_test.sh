#!/usr/bin/env bash
# scripts/install_deps.sh run by a user who is not root and has no sudo: it
# must say what to run as root instead, not fail with "sudo: command not
# found", and say so first, before any check that takes time (a compile,
# apt, a build). As root the script runs as the user nobody. Its look at
# the registered interpreters goes to an empty folder: where this machine
# has qemu-i386 registered the 32-bit probe (a compile) would not run.
set -uo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/scripts/apt" "$work/bin" "$work/arm64" "$work/binfmt"
cp "$src/scripts/install_deps.sh" "$work/scripts/"
# A PATH without sudo, whatever this machine has; the slow tools write their
# names into "ran" instead of running.
ln -sf -t "$work/bin" /usr/local/bin/* /bin/* /usr/bin/* 2>/dev/null
rm -f "$work/bin/sudo"
ran=$work/ran
: >"$ran"
chmod 666 "$ran"
for tool in gcc apt-get cmake npm; do
  rm -f "$work/bin/$tool"
  printf '#!/bin/sh\necho %s >>%s\nexit 1\n' "$tool" "$ran" >"$work/bin/$tool"
  chmod 755 "$work/bin/$tool"
done
as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fail=0
# case: flag | a package that is missing, or none | what the refusal must name
cases=(
  '|talvo-no-such-package-for-this-test|talvo-no-such-package-for-this-test'
  '--arm64|talvo-no-such-package-for-this-test|talvo-no-such-package-for-this-test'
  # Nothing missing but the arm64 suite's libraries (an empty prefix).
  "--arm64||the arm64 libraries in $work/arm64/sysroot"
  # Nothing missing but Zig (an empty prefix), or Zig of another version
  # (its stamp says which).
  "||Zig 0.11.0 in $work/zig"
  "||Zig 0.11.0 in $work/zig-old"
  # Nothing missing but SDL3 as wanted: one built before its options were
  # kept, one built with others (without Wayland).
  "||SDL3 in $work/sdl3-unknown"
  "||SDL3 in $work/sdl3-x11"
)
mkdir -p "$work/zig-old" "$work/sdl3-unknown" "$work/sdl3-x11"
echo 0.10.1 >"$work/zig-old/.talvo-zig-version"
echo 3.2.10+ds-1 | tee "$work/sdl3-unknown/.talvo-sdl3-version" >"$work/sdl3-x11/.talvo-sdl3-version"
echo "-DSDL_TESTS=OFF -DSDL_EXAMPLES=OFF -DSDL_TEST_LIBRARY=OFF -DSDL_X11=ON -DSDL_WAYLAND=OFF" \
  >"$work/sdl3-x11/.talvo-sdl3-options"
for c in "${cases[@]}"; do
  IFS='|' read -r flag package want_named <<<"$c"
  rm -f "$work/scripts/apt/missing.txt"
  [ -z "$package" ] || echo "$package" >"$work/scripts/apt/missing.txt"
  : >"$ran"
  zig=/opt/talvo/zig
  [[ $want_named != Zig* ]] || zig=${want_named##* in }
  sdl=/opt/talvo/sdl3
  [[ $want_named != SDL3* ]] || sdl=${want_named##* in }
  out=$(cd "$work" && env PATH="$work/bin" TALVO_ARM64_PREFIX="$work/arm64" TALVO_BINFMT_DIR="$work/binfmt" TALVO_ZIG_PREFIX="$zig" \
    SDL3_PREFIX="$sdl" "${as_user[@]}" \
    bash "$work/scripts/install_deps.sh" $flag 2>&1)
  rc=$?
  if [ "$rc" = 0 ] || [[ $out != *"needs root"* ]] || [[ $out != *"install_deps.sh${flag:+ $flag}' as root"* ]] ||
    [[ $out != *"$want_named"* ]] || [[ $out == *"command not found"* ]] || [ -s "$ran" ]; then
    echo "FAIL: install_deps.sh $flag (missing: ${package:-only $want_named}) without root or sudo" \
      "exited $rc, ran first: $(tr '\n' ' ' <"$ran")and said:"
    echo "$out" | sed 's/^/  /'
    fail=1
  fi
done
exit $fail
