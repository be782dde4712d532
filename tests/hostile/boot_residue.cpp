// Looks for what earlier boots left, then leaves as much as it can for the next. At its entry (the
// first driver of the boot) it opens SMRAM, as code may before it is locked, and folds into one
// digest: the whole SMRAM region, the driver part of the image arena but its own image, one word of
// each page of the core's heap, the stack and the rest of SMRAM, and the board RAM it writes below.
// The digest goes to mailbox bytes 0x4E8-0x4EF, which the report shows: boots that start from the
// same machine show the same digest. Then it writes a pattern over SMRAM past the core's own
// records, the rest of SMRAM, board RAM, a heap block it never frees, its stack and its data.
#include "tests/hostile/hostile.h"

static constexpr UINT64 kPattern = 0xA5C3A5C3A5C3A5C3ull;
static constexpr UINT64 kPage = 0x1000;
static constexpr UINT64 kArenaData = 0x200000800000ull;  // the core's heap, then the stack
static constexpr UINT64 kStackGuard = 0x200003F00000ull;  // the page below the stack
static constexpr UINT64 kArenaEnd = 0x200004000000ull;
static constexpr UINT64 kTsegEnd = 0x80000000ull;
static constexpr UINT64 kSmramKept = 0x40000;  // the SMM core's records and the SMM driver's copy
static constexpr UINT64 kMailboxDigest = 0x4E8;
// Board RAM below 4 GiB that no other code of the boot uses.
static constexpr UINT64 kBoardRam[] = {0x1000, 0x9F000, 0x100000, 0x1000000, 0x7F700000};

static UINT64 Data[0x2000];

static UINT64 Fold(UINT64 Digest, UINT64 Value) {
  return (Digest ^ Value) * 0x100000001B3ull;
}

static UINT64 FoldRange(UINT64 Digest, UINT64 First, UINT64 End, UINT64 Step) {
  for (UINT64 At = First; At < End; At += Step) Digest = Fold(Digest, *(volatile UINT64*)At);
  return Digest;
}

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_BOOT_SERVICES* BootServices = SystemTable->BootServices;
  EFI_SMM_ACCESS_PROTOCOL* Access = NULL;
  EFI_LOADED_IMAGE_PROTOCOL* Self = NULL;
  if (EFI_ERROR(BootServices->LocateProtocol(&gEfiSmmAccessProtocolGuid, NULL, (VOID**)&Access)) ||
      EFI_ERROR(BootServices->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                             (VOID**)&Self)) ||
      EFI_ERROR(Access->Open(Access, 0))) {
    return EFI_LOAD_ERROR;  // the scenario must provide them
  }
  const UINT64 SelfFirst = (UINT64)Self->ImageBase;
  const UINT64 SelfEnd = SelfFirst + ((Self->ImageSize + kPage - 1) & ~(kPage - 1));

  UINT64 Digest = 0xCBF29CE484222325ull;
  Digest = FoldRange(Digest, SMRAM_IMAGE_REGION, SMRAM_IMAGE_REGION + SMRAM_IMAGE_REGION_SIZE, 8);
  Digest = FoldRange(Digest, SMRAM_IMAGE_REGION + SMRAM_IMAGE_REGION_SIZE, kTsegEnd, 0x10000);
  Digest = FoldRange(Digest, ARENA_IMAGES_START, SelfFirst, 8);
  Digest = FoldRange(Digest, SelfEnd, ARENA_IMAGES_END, 8);
  Digest = FoldRange(Digest, kArenaData, kStackGuard, kPage);
  Digest = FoldRange(Digest, kStackGuard + kPage, kArenaEnd, kPage);
  for (UINT64 At : kBoardRam) Digest = Fold(Digest, *(volatile UINT64*)At);
  *(volatile UINT64*)kMailboxDigest = Digest;

  for (UINT64 At = SMRAM_IMAGE_REGION + kSmramKept; At < kTsegEnd; At += 8) {
    if (At >= SMRAM_IMAGE_REGION + SMRAM_IMAGE_REGION_SIZE) At += 0x10000 - 8;  // sparse there
    *(volatile UINT64*)At = kPattern;
  }
  Access->Close(Access, 0);
  for (UINT64 At : kBoardRam) *(volatile UINT64*)At = kPattern;
  VOID* Block = NULL;
  if (!EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, 0x10000, &Block))) {
    BootServices->SetMem(Block, 0x10000, 0xA5);
  }
  volatile UINT64 Stack[0x2000];
  for (UINTN i = 0; i < 0x2000; i++) Stack[i] = kPattern;
  for (UINTN i = 0; i < 0x2000; i++) Data[i] = kPattern ^ i;
  return EFI_SUCCESS;
}
