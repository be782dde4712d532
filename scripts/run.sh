#!/usr/bin/env bash
# The main job: boots the board's firmware on the simulated board and shows what it did.
# Arguments go to boardsim (for example: a scenario file, --set setup.bytes.209=1, --json).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh >&2
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake --preset release >/dev/null
cmake --build --preset release --target boardsim >&2
exec build/release/bin/boardsim "$@"
