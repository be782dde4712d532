#!/usr/bin/env bash
# Installs what is missing, builds everything (the four EFI images and the host build) and runs all
# tests: the image checks, then the host tests (module tests in both widths, simulator, tools).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$jobs}

cmake --preset firmware
cmake --build --preset firmware --target firmware_images
ctest --preset firmware

cmake --workflow --preset host
