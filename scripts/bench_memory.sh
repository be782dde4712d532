#!/usr/bin/env bash
# Memory bounds, as the peak resident size (getrusage maxrss through /usr/bin/time) of runs whose
# work grows: 10,000 and 50,000 run-time SMI events, 5,000 events with --timeline, --boots 1000
# --json, a benchmark of 10,000 boots in one process, and a sweep of 256 values (its parent and, in
# the children's figure, the largest worker). Each must stay under LIMIT_MB (default 100). The
# report lists the first 1,000 SMIs and 5,000 SMBus transactions and counts the rest, so memory
# does not follow the number of events. Time: the CPU seconds per 1,000 events of the 10,000 and
# 50,000-event runs must not differ by more than a factor of 2 (linear in events).
#   scripts/bench_memory.sh BOARDSIM [LIMIT_MB]
# Environment: FIRMWARE=DIR (default: the images BOARDSIM's own build made, as `boardsim` boots
# without --firmware; after scripts/run.sh that is build/release/firmware). Takes minutes.
set -uo pipefail
bin=$1 limit=${2:-100}
firmware=()
if [[ -n "${FIRMWARE:-}" ]]; then firmware=(--firmware "$FIRMWARE"); fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A scenario file of N run-time SMI events (a command line of 50,000 would be too long).
events() {
  python3 -c "print('[runtime]\nevents = [' + ','.join(['\"smi:0x77\"'] * $1) + ']')" \
      > "$work/events_$1.toml"
  echo "$work/events_$1.toml"
}
status=0
check() {
  local name=$1; shift
  /usr/bin/time -f "%M %U %S" -o "$work/rss" "$@" > /dev/null 2> "$work/err"
  local rc=$? figures
  read -r -a figures < <(tail -1 "$work/rss")
  local mb=$(( figures[0] / 1024 ))
  cpu=$(python3 -c "print(${figures[1]} + ${figures[2]})")
  local verdict=ok
  if (( rc != 0 )); then verdict="FAILED (exit $rc: $(head -c 200 "$work/err"))"; status=1
  elif (( mb >= limit )); then verdict="OVER ${limit} MB"; status=1; fi
  printf '%-44s %6d MB %8.2f s CPU  %s\n' "$name" "$mb" "$cpu" "$verdict"
}
check "10,000 run-time SMI events" "$bin" "${firmware[@]}" "$(events 10000)"
cpu_10k=$cpu
check "50,000 run-time SMI events" "$bin" "${firmware[@]}" "$(events 50000)"
cpu_50k=$cpu
if ! python3 -c "import sys; a, b = $cpu_10k / 10, $cpu_50k / 50; sys.exit(0 if b <= 2 * a else 1)"; then
  echo "CPU per 1,000 events grew from 10,000 to 50,000 events by more than a factor of 2"
  status=1
fi
check "5,000 events with --timeline" "$bin" "${firmware[@]}" "$(events 5000)" \
    --timeline "$work/t.html"
check "--boots 1000 --json" "$bin" "${firmware[@]}" --boots 1000 --json
check "--bench 10000 (one process)" "$bin" "${firmware[@]}" --bench 10000 --json
check "sweep of 256 values (largest process)" "$bin" sweep cpu.temperature_target 0..255 \
    "${firmware[@]}" --jobs 4
exit $status
