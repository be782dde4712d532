#!/usr/bin/env bash
# Runs the SMBIOS trust-boundary fuzzer of hwmon_smm for a while (default 600 s), keeping its corpus
# in build/fuzz/smbios-corpus and any crashing input in build/fuzz/.
#   scripts/fuzz-smbios.sh [seconds] [extra libFuzzer flags...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
cmake --preset host >/dev/null
cmake --build --preset host --target smbios_fuzzer
mkdir -p build/fuzz/smbios-corpus
cd build/fuzz
exec ../host/bin/smbios_fuzzer -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix=./ "$@" smbios-corpus
