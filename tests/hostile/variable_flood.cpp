// Fills the variable store with 64 KiB non-volatile variables, then with volatile ones, until
// SetVariable refuses one: the store must refuse with EFI_OUT_OF_RESOURCES (as a full flash store
// does) long before the 4,000th, and every variable stored before must still read back whole.
// Returns EFI_OUT_OF_RESOURCES when all of that held.
#include "tests/hostile/hostile.h"

static const EFI_GUID FloodGuid = {0x6A1E0F2B, 0x3C4D, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};
static UINT8 Data[0x10000];

static VOID Name(CHAR16* Text, UINT32 Index) {
  Text[0] = 'F';
  for (int i = 4; i >= 1; i--, Index /= 10) Text[i] = (CHAR16)('0' + Index % 10);
  Text[5] = 0;
}

static EFI_STATUS Flood(EFI_RUNTIME_SERVICES* Rt, UINT32 Attributes, UINT32 First) {
  CHAR16 Text[6];
  UINT32 Stored = First;
  EFI_STATUS Status = EFI_SUCCESS;
  for (; Stored < First + 4000; Stored++) {
    Name(Text, Stored);
    Status = Rt->SetVariable(Text, &FloodGuid, Attributes, sizeof(Data), Data);
    if (EFI_ERROR(Status)) break;
  }
  if (Status != EFI_OUT_OF_RESOURCES) return EFI_ERROR(Status) ? Status : EFI_BAD_BUFFER_SIZE;
  // Nothing stored before the refusal was lost.
  for (UINT32 i = First; i < Stored; i++) {
    UINTN Size = sizeof(Data);
    Name(Text, i);
    if (Rt->GetVariable(Text, &FloodGuid, NULL, &Size, Data) != EFI_SUCCESS || Size != sizeof(Data)) {
      return EFI_DEVICE_ERROR;
    }
  }
  return Status;
}

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_RUNTIME_SERVICES* Rt = SystemTable->RuntimeServices;
  EFI_STATUS Status = Flood(Rt, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 0);
  if (Status != EFI_OUT_OF_RESOURCES) return Status;
  return Flood(Rt, EFI_VARIABLE_BOOTSERVICE_ACCESS, 5000);
}
