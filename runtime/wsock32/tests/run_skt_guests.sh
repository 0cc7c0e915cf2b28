#!/usr/bin/env bash
# Runs lifted socket test guests against each other through the launcher:
# the server first (it writes "port=N" to standard error once it listens),
# then the clients at once with "<client mode> N". Every process's standard
# output and exit code must equal its expected file.
# usage: run_skt_guests.sh launcher server_module server_exe "server args" server_expected
#                          client_module client_exe client_mode client_expected clients
set -uo pipefail
launcher=$1 smod=$2 sexe=$3 sargs=$4 sexp=$5 cmod=$6 cexe=$7 cmode=$8 cexp=$9 clients=${10}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME=$work/data
status=0

check() {  # name expected out err
  if ! diff -u "$2" "$3"; then
    echo "$1 differs from $2 (above); its standard error:"
    cat "$4"
    status=1
  fi
}

# shellcheck disable=SC2086
(timeout 120 "$launcher" --module "$smod" --exe "$sexe" -- $sargs >"$work/server.out" 2>"$work/server.err"
 echo "exit=$?" >>"$work/server.out") &
server=$!
pids+=("$server")
port=
for _ in $(seq 600); do
  port=$(sed -n 's/^port=\([0-9]*\)$/\1/p' "$work/server.err" | head -1)
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "the server never reported its port; its output and standard error:"
  cat "$work/server.out" "$work/server.err"
  exit 1
fi
for i in $(seq "$clients"); do
  (timeout 120 "$launcher" --module "$cmod" --exe "$cexe" -- "$cmode" "$port" >"$work/client$i.out" 2>"$work/client$i.err"
   echo "exit=$?" >>"$work/client$i.out") &
  pids+=("$!")
done
wait
for i in $(seq "$clients"); do check "client $i" "$cexp" "$work/client$i.out" "$work/client$i.err"; done
check server "$sexp" "$work/server.out" "$work/server.err"
[ $status = 0 ] && cat "$work/server.out"
exit $status
