// Where SMRAM lies, as the platform's SMM access protocol reports it. The SMBIOS table address and
// length come from memory that code outside SMM can write; the handlers use the table only when it
// lies wholly outside every range kept here, and not at all while the map is unknown.
#include "smm/hwmon_smm.h"

EFI_SMRAM_DESCRIPTOR SmramRanges[HWMON_MAX_SMRAM_RANGES];
UINT32 SmramRangeCount = 0;
BOOLEAN SmramRangesKnown = FALSE;

void LearnSmramRanges(void) {
  SmramRangesKnown = FALSE;
  SmramRangeCount = 0;
  EFI_SMM_ACCESS_PROTOCOL* Access = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiSmmAccessProtocolGuid, NULL, (VOID**)&Access)) ||
      Access == NULL) {
    return;
  }
  // Descriptors the protocol does not write stay zero: a map that claims more bytes than it wrote
  // shows up below as ranges of size 0.
  for (UINT32 Index = 0; Index < HWMON_MAX_SMRAM_RANGES; Index++) {
    SmramRanges[Index] = {};
  }
  UINTN MapSize = sizeof(SmramRanges);
  if (EFI_ERROR(Access->GetCapabilities(Access, &MapSize, SmramRanges))) {
    return;  // including a map larger than this driver keeps
  }
  // A map that is empty or not whole descriptors cannot be trusted to name every SMRAM range.
  if (MapSize == 0 || MapSize > sizeof(SmramRanges) ||
      MapSize % sizeof(EFI_SMRAM_DESCRIPTOR) != 0) {
    return;
  }
  UINT32 Count = (UINT32)(MapSize / sizeof(EFI_SMRAM_DESCRIPTOR));
  // SMRAM exists, so a descriptor of size 0 names no range at all: the map is not the platform's
  // real one (or not all of it was written), and it is refused like an empty map.
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (SmramRanges[Index].PhysicalSize == 0) {
      return;
    }
  }
  SmramRangeCount = Count;
  SmramRangesKnown = TRUE;
}

// [Start, Start + Length) and [Base, Base + Size) overlap; neither sum is formed, so no range can
// wrap around the top of the address space.
static BOOLEAN Overlaps(UINT64 Start, UINT64 Length, UINT64 Base, UINT64 Size) {
  if (Length == 0 || Size == 0) {
    return FALSE;
  }
  return Start < Base ? Base - Start < Length : Start - Base < Size;
}

BOOLEAN RangeOutsideSmram(UINT64 Start, UINT64 Length) {
  if (!SmramRangesKnown) {
    return FALSE;
  }
  for (UINT32 Index = 0; Index < SmramRangeCount; Index++) {
    const EFI_SMRAM_DESCRIPTOR* Range = &SmramRanges[Index];
    // The processor may see the range at another address than the memory controller.
    if (Overlaps(Start, Length, Range->PhysicalStart, Range->PhysicalSize) ||
        Overlaps(Start, Length, Range->CpuStart, Range->PhysicalSize)) {
      return FALSE;
    }
  }
  return TRUE;
}
