#!/usr/bin/env bash
# Speed of two boardsim builds side by side, interleaved round by round so that both see the same
# machine load. Each figure is the CPU time (user + system, children included) of one command that
# both builds run alike: 20 default boots with their reports (`--boots 20 --json`), one boot with
# 200 software SMIs 0x77 less one boot without, and a sweep of 64 values. Prints B against A as
# ratios of medians; no absolute time is a verdict. Then B's own `--bench` figures.
#
#   scripts/bench_compare.sh OLD_BOARDSIM NEW_BOARDSIM [rounds=5] [jobs=nproc]
# Environment: FIRMWARE=DIR (the EFI images both builds boot; default: build/firmware/firmware).
set -euo pipefail
a=$1 b=$2 rounds=${3:-5} jobs=${4:-$(nproc)}
firmware=${FIRMWARE:-$(cd "$(dirname "$0")/.." && pwd)/build/firmware/firmware}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
smis=$(python3 -c 'print("runtime.events=[" + ",".join(["\"smi:0x77\""] * 200) + "]")')

# cpu_of CMD...: "<CPU seconds> <wall seconds>" of the command.
cpu_of() {
  /usr/bin/time -f "%U %S %e" -o "$work/time" "$@" > /dev/null
  awk '{print $1 + $2, $3}' "$work/time"
}

for ((i = 0; i < rounds; i++)); do
  for side in a b; do
    bin=${!side}
    boots=$(cpu_of "$bin" --firmware "$firmware" --boots 20 --json)
    one=$(cpu_of "$bin" --firmware "$firmware" --json)
    smi=$(cpu_of "$bin" --firmware "$firmware" --json --set "$smis")
    sweep=$(cpu_of "$bin" sweep setup.bytes 0..63 --value 1 --firmware "$firmware" --jobs "$jobs")
    echo "$side $boots $one $smi $sweep" >> "$work/rows"
  done
done

python3 - "$work/rows" "$jobs" <<'PY'
import statistics, sys
rows = [[r[0]] + [float(x) for x in r[1:]] for r in (l.split() for l in open(sys.argv[1]))]
jobs = sys.argv[2]
# columns: 1,2 boots20 cpu/wall; 3,4 one boot; 5,6 smi boot; 7,8 sweep
def med(side, f):
    return statistics.median(f(r) for r in rows if r[0] == side)
figures = [
    ("20 default boots with reports, CPU", lambda r: r[1]),
    ("200 SMIs 0x77 (boot with them less one without), CPU", lambda r: r[5] - r[3]),
    (f"sweep of 64 values on {jobs} workers, CPU", lambda r: r[7]),
    (f"sweep of 64 values on {jobs} workers, wall", lambda r: r[8]),
]
print(f"{len(rows)//2} interleaved rounds; medians; B against A")
print(f"{'figure':58} {'B/A time':>9} {'speed-up':>9}")
for name, f in figures:
    ra, rb = med("a", f), med("b", f)
    print(f"{name:58} {rb/ra:9.3f} {ra/rb:9.2f}")
for side in "ab":
    print(f"sweep throughput of {side.upper()}: {65/med(side, lambda r: r[8]):.1f} boots/s (wall, "
          f"65 boots with the base), {65/med(side, lambda r: r[7]):.1f} boots per CPU second")
PY
echo
"$b" --firmware "$firmware" --bench 30 --bench-profile
