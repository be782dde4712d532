#!/usr/bin/env bash
# Memory bounds, as the peak resident size (getrusage maxrss through /usr/bin/time) of runs whose
# work grows: 10,000 run-time SMI events, 5,000 events with --timeline, --boots 1000 --json, a
# benchmark of 10,000 boots in one process, and a sweep of 256 values (its parent and, in the
# children's figure, the largest worker). Each must stay under LIMIT_MB (default 100).
#   scripts/bench_memory.sh BOARDSIM [LIMIT_MB]
# Environment: FIRMWARE=DIR (default: build/firmware/firmware). Takes minutes.
set -uo pipefail
bin=$1 limit=${2:-100}
firmware=${FIRMWARE:-$(cd "$(dirname "$0")/.." && pwd)/build/firmware/firmware}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
events() { python3 -c "import sys; print('runtime.events=[' + ','.join(['\"smi:0x77\"'] * $1) + ']')"; }
status=0
check() {
  local name=$1; shift
  /usr/bin/time -f "%M" -o "$work/rss" "$@" > /dev/null 2> "$work/err"
  local rc=$? mb=$(( $(tail -1 "$work/rss") / 1024 ))
  local verdict=ok
  if (( rc != 0 )); then verdict="FAILED (exit $rc: $(head -c 200 "$work/err"))"; status=1
  elif (( mb >= limit )); then verdict="OVER ${limit} MB"; status=1; fi
  printf '%-44s %6d MB  %s\n' "$name" "$mb" "$verdict"
}
check "10,000 run-time SMI events" "$bin" --firmware "$firmware" --set "$(events 10000)"
check "5,000 events with --timeline" "$bin" --firmware "$firmware" --set "$(events 5000)" \
    --timeline "$work/t.html"
check "--boots 1000 --json" "$bin" --firmware "$firmware" --boots 1000 --json
check "--bench 10000 (one process)" "$bin" --firmware "$firmware" --bench 10000 --json
check "sweep of 256 values (largest process)" "$bin" sweep cpu.temperature_target 0..255 \
    --firmware "$firmware" --jobs 4
exit $status
