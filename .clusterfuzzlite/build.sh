#!/bin/bash -eu
# Builds the fuzz targets the way OSS-Fuzz and ClusterFuzzLite expect: compiler and flags from
# $CXX, $CXXFLAGS and $LIB_FUZZING_ENGINE, everything a run needs in $OUT:
#   <target>, <target>.dict, <target>_seed_corpus.zip  and  firmware/ (the EFI images the boot
#   targets load: found there, beside the targets, when $BOARD_FUZZ_FIRMWARE_DIR is not set).
# Runs outside the builder image too, e.g.
#   CXX=clang++-14 CXXFLAGS="-fsanitize=address,fuzzer-no-link" LIB_FUZZING_ENGINE=-fsanitize=fuzzer \
#   OUT=/tmp/out .clusterfuzzlite/build.sh
cd "$(dirname "$0")/.."
src=$PWD
work=${WORK:-$src/build/clusterfuzzlite}
mkdir -p "$work" "$OUT"

# The EFI images, by the firmware toolchain (clang for the Windows targets, lld-link). The host
# compiler flags of the fuzz build do not apply to them.
find_tool() { for name in "$@"; do command -v "$name" && return; done; return 1; }
firmware_cxx=$(find_tool clang++-14 clang++)
linker=$(find_tool lld-link-14 lld-link || true)
if [ -z "$linker" ]; then
  # lld answers to the name it is called by: give it the PE/COFF one.
  mkdir -p "$work/bin" && ln -sf "$(find_tool ld.lld lld)" "$work/bin/lld-link" && linker=$work/bin/lld-link
fi
readobj=$(find_tool llvm-readobj-14 llvm-readobj)
env -u CFLAGS -u CXXFLAGS -u LDFLAGS cmake -S "$src" -B "$work/firmware" -G Ninja \
    -DBOARD_BUILD_HOST=OFF -DBOARD_BUILD_FIRMWARE=ON -DCMAKE_CXX_COMPILER="$firmware_cxx" \
    -DFIRMWARE_CXX="$firmware_cxx" -DFIRMWARE_LINKER="$linker" -DFIRMWARE_READOBJ="$readobj"
cmake --build "$work/firmware" --target firmware_images
images=$work/firmware/firmware

# The targets, with the engine's flags (they bring the sanitizers).
cmake -S "$src/tests/fuzz" -B "$work/fuzz" -G Ninja -DCMAKE_CXX_COMPILER="$CXX" \
    -DBOARD_FUZZ_SANITIZE=OFF -DBOARD_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" \
    -DBOARD_FUZZ_STATIC_LIBS=ON -DBOARD_FUZZ_FIRMWARE_DIR=
cmake --build "$work/fuzz"

mkdir -p "$OUT/firmware"
cp "$images"/*.efi "$images"/*.map "$OUT/firmware/"
for target in boot_image_fuzzer smi_handler_fuzzer scenario_fuzzer smbios_fuzzer; do
  cp "$work/fuzz/$target" "$OUT/"
  if [ -f "$src/tests/fuzz/$target.dict" ]; then cp "$src/tests/fuzz/$target.dict" "$OUT/"; fi
done
rm -f "$OUT"/*_seed_corpus.zip
zip -jq "$OUT/boot_image_fuzzer_seed_corpus.zip" "$images/board_dxe.efi" "$images/smbus_sync_dxe.efi"
zip -jq "$OUT/smi_handler_fuzzer_seed_corpus.zip" "$src"/tests/fuzz/corpus/smi_handler_fuzzer/*
zip -jq "$OUT/scenario_fuzzer_seed_corpus.zip" "$src"/tests/fuzz/corpus/scenario_fuzzer/*
