// While SMRAM is closed (before the end of DXE, at this driver's entry), stores a pattern into every
// page of the SMRAM region, past what the boot has placed there as well; then opens SMRAM, as code
// may before it is locked, and counts the pages that hold the pattern. The count is the case's
// result: closed SMRAM drops every store, so it is 0.
#include "tests/hostile/hostile.h"

static constexpr UINT64 kPattern = 0x5A5A5A5A5A5A5A5Aull;
static constexpr UINT64 kPage = 0x1000;
static constexpr UINT64 kOffset = 0x800;  // in each page: past the start of any record there

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_SMM_ACCESS_PROTOCOL* Access = NULL;
  if (EFI_ERROR(SystemTable->BootServices->LocateProtocol(&gEfiSmmAccessProtocolGuid, NULL,
                                                         (VOID**)&Access))) {
    return EFI_LOAD_ERROR;  // the scenario must provide it
  }
  for (UINT64 Page = 0; Page < SMRAM_IMAGE_REGION_SIZE; Page += kPage) {
    *(volatile UINT64*)(SMRAM_IMAGE_REGION + Page + kOffset) = kPattern;
  }
  if (EFI_ERROR(Access->Open(Access, 0))) return EFI_LOAD_ERROR;
  UINT64 Seen = 0;
  for (UINT64 Page = 0; Page < SMRAM_IMAGE_REGION_SIZE; Page += kPage) {
    if (*(volatile UINT64*)(SMRAM_IMAGE_REGION + Page + kOffset) == kPattern) Seen++;
  }
  Access->Close(Access, 0);
  SetResult(SystemTable, Seen);
  return EFI_SUCCESS;
}
