/*
 * Moves and fills PEIM-visible memory for the CopyMem and SetMem services. Each whole range is
 * checked before any byte moves, and the bytes then pass through a fixed stack buffer in 4096-byte
 * chunks.
 */
#include "sim/pei/pei_memory.h"

#include <algorithm>

namespace sim {
namespace {

// Bounds the stack buffer, so a PEIM's length of up to 4 GiB never needs a buffer of its own size.
constexpr size_t kChunk = 4096;

}  // namespace

void CopyPeiMemory(PeiMemory& memory, PeiAddress destination, PeiAddress source, size_t length) {
  if (length == 0) return;
  memory.CheckRange(source, length, false);
  memory.CheckRange(destination, length, true);
  uint8_t bytes[kChunk];
  // A destination above an overlapping source is filled from its end, so no byte is overwritten
  // before it is read.
  const bool backwards = destination > source && destination - source < length;
  for (size_t done = 0; done < length;) {
    const size_t chunk = std::min(kChunk, length - done);
    // When copying backwards, the first chunk is the last one. For example, length 10000 gives
    // offsets 5904, then 1808, then 0 with a final chunk of 1808 bytes.
    const size_t offset = backwards ? length - done - chunk : done;
    memory.Read(static_cast<PeiAddress>(source + offset), bytes, chunk);
    memory.Write(static_cast<PeiAddress>(destination + offset), bytes, chunk);
    done += chunk;
  }
}

void FillPeiMemory(PeiMemory& memory, PeiAddress destination, size_t length, uint8_t value) {
  if (length == 0) return;
  memory.CheckRange(destination, length, true);
  uint8_t bytes[kChunk];
  std::fill(std::begin(bytes), std::end(bytes), value);
  for (size_t done = 0; done < length;) {
    const size_t chunk = std::min(kChunk, length - done);
    memory.Write(static_cast<PeiAddress>(destination + done), bytes, chunk);
    done += chunk;
  }
}

}  // namespace sim
