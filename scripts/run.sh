#!/usr/bin/env bash
# The main job: boots the board's firmware on the simulated board and shows what it did.
# Arguments go to boardsim (for example: a scenario file, --set setup.bytes.209=1, --json). They
# keep the meaning they have where the script was called: the build runs in the checkout, boardsim
# in the caller's directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

(
  cd "$root"
  scripts/install-deps.sh >&2
  export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
  cmake --preset release >/dev/null
  cmake --build --preset release --target boardsim >&2
)
exec "$root/build/release/bin/boardsim" "$@"
