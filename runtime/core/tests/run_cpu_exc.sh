#!/usr/bin/env bash
# Runs the lifted guest cpu_exc_guest through the launcher: its handlers'
# view of every exception must equal the expected file, and each exception
# that no handler takes must end the run with status 3 and a crash report
# whose first line names the instruction's address.
# usage: run_cpu_exc.sh launcher module exe expected
set -uo pipefail
launcher=$1 module=$2 exe=$3 expected=$4
here=$(dirname "$0")
bash "$here/../../launcher/tests/run_win32_guest.sh" "$launcher" "$module" "$exe" "$expected" || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
fail=0
# instruction word | the crash report's first line, up to the address
while IFS='|' read -r word message; do
  "$launcher" --module "$module" --exe "$exe" -- "$word" >"$work/out" 2>"$work/err"
  rc=$?
  at=$(sed -n 's/^at=//p' "$work/out")
  first=$(head -n 1 "$work/err")
  if [[ $rc != 3 || -z $at || ! $first =~ ^"FATAL: "$message" "$at ]]; then
    echo "$word: status $rc, first line '$first', expected 'FATAL: $message $at' and status 3"
    cat "$work/out" "$work/err"
    fail=1
  fi
done <<'TABLE'
int3|breakpoint/trap instruction at
div|integer divide error \(#DE\) at
idiv_min|integer divide error \(#DE\) at
cli|privileged instruction at
out|privileged instruction at
movaps_load|sse: misaligned 16-byte operand [0-9A-F]{8} at
continue:movaps_store|a handler continued after the misaligned 16-byte operand at
TABLE
ls "$XDG_DATA_HOME"/cpu_exc_guest/crashes/crash-*.txt >/dev/null || fail=1
exit $fail
