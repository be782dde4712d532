#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only if something is missing.
#
#   scripts/install-deps.sh          check, install what is missing, check again
#   scripts/install-deps.sh --check  only check; exit 1 and name what is missing
#
# Safe to run any number of times: when everything is present it changes nothing and runs no
# apt-get at all. Needs root or sudo when something has to be installed.
set -euo pipefail

# package|how to tell it is present: "cmd NAME", "file PATH" or "pkg" (installed per dpkg)
readonly kRequirements=(
  "cmake|cmd cmake"
  "make|cmd make"
  "ninja-build|cmd ninja"
  "g++|cmd g++"
  "g++-multilib|pkg"                                  # the i686 (-m32) host toolchain
  "clang-14|cmd clang++-14"                           # firmware images, fuzz targets
  "lld-14|cmd lld-link-14"                            # links the PE/COFF images
  "llvm-14|cmd llvm-readobj-14"                       # image header check
  "libclang-rt-14-dev|pkg"                            # sanitizer and libFuzzer runtimes
  "qemu-user|cmd qemu-i386"                           # runs the i686 test programs
  "libgtest-dev|file /usr/include/gtest/gtest.h"
  "googletest|file /usr/src/googletest/CMakeLists.txt"  # built from source for i686
  "libbenchmark-dev|file /usr/include/benchmark/benchmark.h"
  "libtomlplusplus-dev|file /usr/include/toml++/toml.h"
  "nlohmann-json3-dev|file /usr/include/nlohmann/json.hpp"
  "libcli11-dev|file /usr/include/CLI/CLI.hpp"
  "dmidecode|cmd dmidecode"
  "libunicorn-dev|file /usr/include/unicorn/unicorn.h"   # runs the EFI images on the simulated board
  "libcapstone-dev|file /usr/include/capstone/capstone.h"  # counts and disassembles guest instructions
  "libssl-dev|file /usr/include/openssl/evp.h"          # SHA-256 of the images (libcrypto)
  "chromium|cmd chromium"                             # loads boardsim's timeline page headless
  "gdb|cmd gdb"                                       # the tests of boardsim --gdb
  "lcov|cmd genhtml"                                  # renders boardsim --coverage tracefiles
)

is_present() {
  local package="$1" kind="$2" what="${3:-}"
  case "$kind" in
    cmd) command -v "$what" >/dev/null 2>&1 || [[ -x "/usr/sbin/$what" || -x "/sbin/$what" ]] ;;
    file) [[ -e "$what" ]] ;;
    pkg) [[ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null)" == "ii"* ]] ;;
    *) echo "install-deps: bad requirement kind '$kind' for $package" >&2; return 2 ;;
  esac
}

# Prints the packages whose check fails, one per line.
missing_packages() {
  local entry package check
  for entry in "${kRequirements[@]}"; do
    package="${entry%%|*}"
    check="${entry#*|}"
    # shellcheck disable=SC2086  # the check is "kind [argument]"
    if ! is_present "$package" $check; then
      echo "$package"
    fi
  done
}

mapfile -t missing < <(missing_packages)
if [[ ${#missing[@]} -eq 0 ]]; then
  echo "install-deps: all required packages are present"
  exit 0
fi
echo "install-deps: missing: ${missing[*]}"
if [[ "${1:-}" == "--check" ]]; then
  exit 1
fi

if [[ $EUID -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: not root and sudo is not available; install as root: apt-get install ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends "${missing[@]}"

mapfile -t still_missing < <(missing_packages)
if [[ ${#still_missing[@]} -ne 0 ]]; then
  echo "install-deps: still missing after the install:" >&2
  for package in "${still_missing[@]}"; do
    for entry in "${kRequirements[@]}"; do
      if [[ "${entry%%|*}" == "$package" ]]; then
        echo "  $package (${entry#*|})" >&2
      fi
    done
  done
  exit 1
fi
echo "install-deps: installed ${missing[*]}"
