#!/usr/bin/env bash
# The main job: boots the board's firmware on the simulated board and shows what it did.
# Arguments go to boardsim (for example: a scenario file, --set setup.bytes.209=1, --json). They
# keep the meaning they have where the script was called: the build runs in the checkout, boardsim
# in the caller's directory.
#
# With nothing to build this adds only a ninja check to boardsim's own time: the dependencies are
# checked and CMake configures only when the build directory is not configured yet (or the presets
# changed since); after that ninja re-runs CMake itself whenever a CMakeLists.txt changes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"

(
  cd "$root"
  if [[ ! -f "$build/build.ninja" || CMakePresets.json -nt "$build/build.ninja" ]]; then
    scripts/install-deps.sh >&2
    cmake --preset release >/dev/null
  fi
  export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
  # --quiet: the commands' own output (warnings, errors, the image-size table when an image was
  # rebuilt) without progress lines; and without ninja's "no work to do".
  ninja -C "$build" --quiet -j "$CMAKE_BUILD_PARALLEL_LEVEL" boardsim 2>&1 |
    { grep -v '^ninja: no work to do\.$' || true; } >&2
)
exec "$build/bin/boardsim" "$@"
