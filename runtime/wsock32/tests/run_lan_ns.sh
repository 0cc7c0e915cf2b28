#!/usr/bin/env bash
# LAN discovery in a network namespace made for the run, never in the
# host's: two veth links on 10.71.1.0/24 and 10.71.2.0/24, the far end of
# each in a namespace of its own with a receiver on UDP port 6112. The test
# binary sends there; each receiver must get exactly what was meant for its
# subnet. Then, with only loopback left and limited broadcasts refused, the
# send must fail.
# An ordinary user gets the namespaces inside a user namespace of their own,
# where the host allows it; where it does not, the test is skipped (77).
# usage: run_lan_ns.sh test_binary   (re-runs itself under unshare -n)
set -uo pipefail
if [ "${TALVO_LAN_NS:-}" != 1 ]; then
  if [ "$(id -u)" = 0 ]; then
    TALVO_LAN_NS=1 exec unshare -n bash "$0" "$@"
  fi
  if ! unshare --user --map-root-user -n true 2>/dev/null; then
    echo "skipped: a network namespace needs root or a user namespace, which this host refuses an ordinary user"
    exit 77
  fi
  TALVO_LAN_NS=1 exec unshare --user --map-root-user -n bash "$0" "$@"
fi
bin=$1
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
ip link set lo up || exit 1
# Each receiver records what it gets until the script's end marker, sent
# on the same link once the sender has exited; what the sender sent was on
# the link before it. The guard only ends a run whose marker never came.
receiver='
import socket, sys
out, ready = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 6112))
open(ready, "w").close()
got = []
s.settimeout(90)
try:
    while True:
        d, a = s.recvfrom(100)
        if d == b"talvo-lan-end":
            break
        got.append("%s from %s" % (d.decode(errors="replace"), a[0]))
    # A datagram sent just before the marker may still wait in the queue
    # of another processor.
    s.settimeout(1)
    while True:
        d, a = s.recvfrom(100)
        got.append("%s from %s" % (d.decode(errors="replace"), a[0]))
except socket.timeout:
    pass
open(out, "w").write("\n".join(got) + "\n")
'
end_marker='
import socket, sys
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"talvo-lan-end", (sys.argv[1], 6112))
'
# Waits up to a minute for a condition; false when it never held.
wait_for() {
  for _ in $(seq 1200); do
    eval "$1" && return 0
    sleep 0.05
  done
  echo "gave up waiting for: $1"
  return 1
}
for i in 1 2; do
  # The receiver's namespace waits for its link, configures it, listens.
  unshare -n bash -c "
    for _ in \$(seq 1200); do ip link show vb$i >/dev/null 2>&1 && break; sleep 0.05; done
    ip link set lo up && ip addr add 10.71.$i.2/24 broadcast 10.71.$i.255 dev vb$i && ip link set vb$i up &&
    exec /usr/bin/python3 -c '$receiver' $work/r$i.out $work/r$i.ready" &
  child=$!
  pids+=("$child")
  # Only once the child has its own namespace can the link move into it.
  wait_for '[ "$(readlink /proc/$child/ns/net)" != "$(readlink /proc/self/ns/net)" ]' || exit 1
  ip link add va$i type veth peer name vb$i || exit 1
  ip link set vb$i netns "$child" || exit 1
  ip addr add 10.71.$i.1/24 broadcast 10.71.$i.255 dev va$i && ip link set va$i up || exit 1
done
wait_for '[ -e "$work/r1.ready" ] && [ -e "$work/r2.ready" ]' || exit 1
# both links carrying
wait_for 'ip -o link show va1 | grep -q LOWER_UP && ip -o link show va2 | grep -q LOWER_UP' || exit 1
status=0
"$bin" --gtest_filter=LanNamespace.DiscoveryGoesToEverySubnetsBroadcast || status=1
for i in 1 2; do /usr/bin/python3 -c "$end_marker" 10.71.$i.2 || status=1; done
wait "${pids[0]}" "${pids[1]}"
expect1=$'discover from 10.71.1.1\ndirect from 10.71.1.1'
expect2=$'discover from 10.71.2.1'
for i in 1 2; do
  want=expect$i
  got=$(cat "$work/r$i.out" 2>/dev/null)
  if [ "$got" != "${!want}" ]; then
    echo "receiver on 10.71.$i.0/24 got:"; echo "$got"; echo "expected:"; echo "${!want}"
    status=1
  else
    echo "receiver on 10.71.$i.0/24: $got" | tr '\n' ' '; echo
  fi
done
# The links went with the receivers' namespaces; only loopback is left.
# The setting, under the rig's game name "demo".
DEMO_TEST_NO_LIMITED_BROADCAST=1 "$bin" --gtest_filter=LanNamespace.RefusedLimitedBroadcastIsWsaeAddrNotAvail || status=1
exit $status
