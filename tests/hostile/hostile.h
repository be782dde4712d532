// Shared by the hostile test images: each is a DXE driver of a few lines that does one thing a
// guest must not be able to do to its host. Nothing here is board code.
#ifndef BOARD_TESTS_HOSTILE_HOSTILE_H_
#define BOARD_TESTS_HOSTILE_HOSTILE_H_

#include "common/efi/efi.h"
#include "dxe_settings/board_dxe_protocols.h"

// An address nothing maps, in every mode.
#define WILD_POINTER ((VOID*)0x4141414141414141ull)
// The start of the SMRAM region that holds hwmon_smm's copy (the board's TSEG).
#define SMRAM_IMAGE_REGION 0x7F800000ull

extern "C" EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// One absolute address, so that the image carries a base relocation: the core loads drivers away
// from their preferred base and refuses an image it cannot relocate. (External and used, so the
// linker keeps it although no code reads it; each image is one source file.)
extern VOID* const HostileRelocated;
__attribute__((used)) VOID* const HostileRelocated = (VOID*)&Entry;

// The size of that region as the runner maps it, and where the driver image part starts (after the
// return and service stub pages) and ends.
#define SMRAM_IMAGE_REGION_SIZE 0x100000ull
#define ARENA_IMAGES_START 0x200000002000ull
#define ARENA_IMAGES_END 0x200000800000ull

// Where a case leaves the value it reports (a status, a count): the non-volatile variable
// "Result", which boardsim saves under --vars as a file the test reads.
static constexpr EFI_GUID kResultGuid = {
    0x6C65616B, 0x0002, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
static inline VOID SetResult(EFI_SYSTEM_TABLE* SystemTable, UINT64 Value) {
  static constexpr CHAR16 kName[] = u"Result";
  SystemTable->RuntimeServices->SetVariable(
      kName, &kResultGuid,
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
      sizeof(Value), &Value);
}

// Runs Notify at ready-to-boot, when every driver has loaded (hwmon_smm's copy is in SMRAM and
// SMRAM is closed); the system table is its context.
static inline EFI_STATUS AtReadyToBoot(EFI_SYSTEM_TABLE* SystemTable, EFI_EVENT_NOTIFY Notify) {
  EFI_EVENT Event;
  return SystemTable->BootServices->CreateEvent(EFI_EVENT_SIGNAL_READY_TO_BOOT, TPL_CALLBACK,
                                                Notify, SystemTable, &Event);
}

#endif  // BOARD_TESTS_HOSTILE_HOSTILE_H_
