#!/usr/bin/env bash
# run_fuzzer.sh BINARY WORKDIR SECONDS [SEED_DIR...]: a short libFuzzer run over
# a fresh copy of the seed corpus; fails on any crash, leak-free or not.
set -euo pipefail
bin=$1; work=$2; secs=$3; shift 3
rm -rf "$work"; mkdir -p "$work/corpus" "$work/artifacts"
for seed in "$@"; do
  [ -d "$seed" ] && cp -r "$seed"/. "$work/corpus/" 2>/dev/null || true
done
"$bin" "$work/corpus" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=0 2>"$work/log" || { tail -40 "$work/log"; exit 1; }
