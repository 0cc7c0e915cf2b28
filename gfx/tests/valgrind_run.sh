#!/bin/sh
# Runs a test program under valgrind's memcheck and fails on any error it
# reports. valgrind 3.19 cannot read the DWARF 5 that clang writes, so the
# program and the project's libraries run as copies without their debug
# sections (their symbol tables stay: reports still name the functions).
# Usage: valgrind_run.sh OBJCOPY VALGRIND SUPPRESSIONS DIR PROGRAM LIBRARY... -- ARGUMENT...
set -eu
objcopy=$1 valgrind=$2 suppressions=$3 dir=$4 program=$5
shift 5
rm -rf "$dir"
mkdir -p "$dir"
"$objcopy" --strip-debug "$program" "$dir/${program##*/}"
while [ "$1" != "--" ]; do
  "$objcopy" --strip-debug "$1" "$dir/${1##*/}"
  shift
done
shift
LD_LIBRARY_PATH="$dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  exec "$valgrind" --error-exitcode=99 --suppressions="$suppressions" "$dir/${program##*/}" "$@"
