#!/usr/bin/env bash
# Speed of two boardsim builds side by side, interleaved round by round so that both see the same
# machine load. Prints each figure for A and B (medians over the rounds) and B against A:
#   - one-shot run: CPU time (user + system) of `boardsim` with its text report, and of
#     `boardsim --print-default`, which boots nothing (the start-up cost);
#   - run.sh overhead: CPU of `scripts/run.sh --only summary` less that of boardsim alone, when the
#     boardsim is the checkout's build/release/bin/boardsim (its run.sh is used, nothing to build);
#   - a sweep value: CPU of a 64-value sweep on one worker, per boot (65 with the base); and the
#     same sweep on JOBS workers (CPU and wall);
#   - the boot itself, from each build's `--bench 30 --json`: untraced and traced virtual_per_cpu
#     (virtual time over the median per-boot CPU time, and over its 10th percentile) and the CPU
#     time of one SMI 0x77 (median; untraced and traced), and the fastest untraced boot's CPU time
#     (the figure another process's load moves least);
#   - with LARGE_SWEEP=N (e.g. 1024; default 0: skipped): a sweep of N values (the Setup bytes in
#     turn, each set to 1, from byte 0 again after the last) on one
#     worker and on JOBS workers, CPU and wall, and how many times faster JOBS workers end it.
# No absolute figure is a verdict: the machine's load moves them all; compare within a run.
#
#   scripts/bench_compare.sh A_BOARDSIM B_BOARDSIM [rounds=5] [jobs=nproc]
# Environment: FIRMWARE=DIR (the EFI images both builds boot; default: build/firmware/firmware),
# LARGE_SWEEP=N (above).
set -euo pipefail
a=$1 b=$2 rounds=${3:-5} jobs=${4:-$(nproc)}
large=${LARGE_SWEEP:-0}
# The large sweep's values: Setup bytes 0..308 (all there are), again and again, N in all.
large_values=()
for ((left = large; left > 0; left -= 309)); do large_values+=("0..$(( (left < 309 ? left : 309) - 1 ))"); done
firmware=${FIRMWARE:-$(cd "$(dirname "$0")/.." && pwd)/build/firmware/firmware}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# cpu_of CMD...: "<CPU ms> <wall ms>" of the command (children included).
cpu_of() {
  python3 - "$@" <<'PY'
import os, subprocess, sys, time
start = time.monotonic()
with open(os.devnull, "w") as null:
    p = subprocess.Popen(sys.argv[1:], stdout=null, stderr=null)
    _, status, ru = os.wait4(p.pid, 0)
wall = time.monotonic() - start
if status != 0 and os.waitstatus_to_exitcode(status) not in (0, 1):
    sys.exit(f"failed ({os.waitstatus_to_exitcode(status)}): {' '.join(sys.argv[1:])}")
print((ru.ru_utime + ru.ru_stime) * 1000, wall * 1000)
PY
}
# run_sh_of BOARDSIM: the checkout's scripts/run.sh when BOARDSIM is its build/release/bin/boardsim.
run_sh_of() {
  local root
  root=$(cd "$(dirname "$1")/../../.." && pwd)
  [[ "$root/build/release/bin/boardsim" -ef "$1" && -x "$root/scripts/run.sh" ]] && echo "$root/scripts/run.sh"
  return 0
}

for ((i = 0; i < rounds; i++)); do
  for side in a b; do
    bin=${!side}
    one=$(cpu_of "$bin" --firmware "$firmware")
    defaults=$(cpu_of "$bin" --print-default)
    summary=$(cpu_of "$bin" --only summary)
    run_sh=$(run_sh_of "$bin")
    if [[ -n "$run_sh" ]]; then
      "$run_sh" --only summary > /dev/null  # builds what is missing, outside the figures
      via=$(cpu_of "$run_sh" --only summary)
    else
      via="nan nan"
    fi
    sweep1=$(cpu_of "$bin" sweep setup.bytes 0..63 --value 1 --firmware "$firmware" --jobs 1)
    sweep=$(cpu_of "$bin" sweep setup.bytes 0..63 --value 1 --firmware "$firmware" --jobs "$jobs")
    "$bin" --firmware "$firmware" --bench 30 --json > "$work/bench-$side-$i.json"
    if ((large > 0)); then
      big1=$(cpu_of "$bin" sweep setup.bytes "${large_values[@]}" --value 1 --firmware "$firmware" --jobs 1)
      big=$(cpu_of "$bin" sweep setup.bytes "${large_values[@]}" --value 1 --firmware "$firmware" --jobs "$jobs")
    else
      big1="nan nan" big="nan nan"
    fi
    echo "$side $i $one $defaults $summary $via $sweep1 $sweep $big1 $big" >> "$work/rows"
  done
done

python3 - "$work" "$jobs" "$large" <<'PY'
import json, math, statistics, sys
work, jobs, large = sys.argv[1], sys.argv[2], int(sys.argv[3])
rows = [l.split() for l in open(f"{work}/rows")]
def cols(side):
    out = []
    for r in rows:
        if r[0] != side:
            continue
        v = [float(x) for x in r[2:]]
        bench = json.load(open(f"{work}/bench-{side}-{r[1]}.json"))
        un, tr = bench["without_tracing"], bench["with_tracing"]
        out.append({
            "one-shot run, CPU ms": v[0],
            "--print-default, CPU ms": v[2],
            "run.sh overhead, CPU ms": v[6] - v[4],
            "sweep value on 1 worker, CPU ms": v[8] / 65,
            f"sweep of 64 values on {jobs} workers, CPU ms": v[10],
            f"sweep of 64 values on {jobs} workers, wall ms": v[11],
            "untraced boot, virtual_per_cpu": un["virtual_per_cpu"],
            "untraced boot, virtual_per_cpu at CPU p10": p10(un),
            "traced boot, virtual_per_cpu": tr["virtual_per_cpu"],
            "traced boot, virtual_per_cpu at CPU p10": p10(tr),
            "SMI 0x77 untraced, CPU us": un["smi_0x77"]["cpu_us"]["median"],
            "SMI 0x77 traced, CPU us": tr["smi_0x77"]["cpu_us"]["median"],
            "fastest untraced boot, CPU ms": un["cpu_ms_per_boot"]["min"],
        })
        if large > 0:
            out[-1].update({
                f"sweep of {large} values on 1 worker, CPU ms/value": v[12] / (large + 1),
                f"sweep of {large} values on 1 worker, wall ms": v[13],
                f"sweep of {large} values on {jobs} workers, CPU ms/value": v[14] / (large + 1),
                f"sweep of {large} values on {jobs} workers, wall ms": v[15],
                f"sweep of {large} values, {jobs} workers' speed-up": v[13] / v[15],
            })
    return out
def p10(phase):  # virtual time over the 10th percentile of the per-boot CPU time
    return phase["virtual_ms_per_boot"] / phase["cpu_ms_per_boot"]["p10"]
A, B = cols("a"), cols("b")
def med(side, name):
    values = [c[name] for c in side if not math.isnan(c[name])]
    return statistics.median(values) if values else math.nan
print(f"{len(rows)//2} interleaved rounds; medians; load {open('/proc/loadavg').read().split()[0]}")
print(f"{'figure':46} {'A':>10} {'B':>10} {'B/A':>7}")
for name in A[0]:
    ra, rb = med(A, name), med(B, name)
    ratio = rb / ra if ra and not math.isnan(ra) else math.nan
    print(f"{name:46} {ra:10.2f} {rb:10.2f} {ratio:7.3f}")
PY
