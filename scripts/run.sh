#!/usr/bin/env bash
# The main job: boots the board's firmware on the simulated board and shows what it did.
# Arguments go to boardsim (for example: a scenario file, --set setup.bytes.209=1, --json). They
# keep the meaning they have where the script was called: the build runs in the checkout, boardsim
# in the caller's directory.
#
# With nothing to build this adds only a look at file times to boardsim's own time. The dependencies
# are checked and CMake configures only when the build directory is not configured yet (or the
# presets changed since). ninja (which re-globs the source lists and re-runs CMake when a
# CMakeLists.txt changes) runs unless the stamp of its last successful run is newer than every
# file and directory of the checkout outside build/ and than everything in the build's outputs: a
# new, changed, renamed or deleted source or output changes a file's or its directory's time.
set -euo pipefail
shopt -s globstar dotglob nullglob
# The checkout's root, without a subshell (each process started costs a run's time here).
here=$PWD
script_dir=.
[[ "${BASH_SOURCE[0]}" == */* ]] && script_dir=${BASH_SOURCE[0]%/*}
CDPATH='' cd "$script_dir/.."
root=$PWD
CDPATH='' cd "$here"
build="$root/build/release"
stamp="$build/run-sh.stamp"

# up_to_date: true when nothing in the checkout (outside build/ and .git) or in the build's outputs
# changed since the last good build. Bash's own globbing and tests: no process is started.
up_to_date() {
  [[ -f "$stamp" && -x "$build/bin/boardsim" && ! "$root/CMakePresets.json" -nt "$build/build.ninja" ]] ||
    return 1
  local top path
  for top in "$root" "$root"/* "$build"/{bin,lib,modules,firmware}; do
    [[ "$top" == "$root/build" || "$top" == "$root/.git" ]] && continue
    [[ "$top" -nt "$stamp" ]] && return 1
    [[ "$top" == "$root" || ! -d "$top" ]] && continue
    for path in "$top"/**; do
      [[ "$path" -nt "$stamp" ]] && return 1
    done
  done
  return 0
}

if ! up_to_date; then
  (
    cd "$root"
    if [[ ! -f "$build/build.ninja" || CMakePresets.json -nt "$build/build.ninja" ]]; then
      scripts/install-deps.sh >&2
      cmake --preset release >/dev/null
    fi
    # The stamp takes the time before ninja looks at the files: a file changed while it builds is
    # newer than the stamp, so the next run builds again.
    touch "$stamp.new"
    export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
    # --quiet: the commands' own output (warnings, errors, the image-size table when an image was
    # rebuilt) without progress lines; and without ninja's "no work to do".
    ninja -C "$build" --quiet -j "$CMAKE_BUILD_PARALLEL_LEVEL" boardsim 2>&1 |
      { grep -v '^ninja: no work to do\.$' || true; } >&2
    mv "$stamp.new" "$stamp"
  )
fi
exec "$build/bin/boardsim" "$@"
