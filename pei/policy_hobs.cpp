// The three GUID HOBs of chipset policy that DetectBoard leaves for the chipset modules: defaults
// first, then the values taken from "Setup" when it was read.
#include "common/hw.h"
#include "common/platform.h"
#include "common/setup_record.h"
#include "pei/board_pei.h"

// Bit 0 of a Setup byte, moved to bit Bit: single-bit settings use only their lowest bit.
static inline UINT32 SetupBit(const UINT8* Setup, UINT32 Offset, UINT32 Bit) {
  return (UINT32)(Setup[Offset] & 1u) << Bit;
}

// The low Width bits of a Setup byte, moved to bit Bit.
static inline UINT32 SetupBits(const UINT8* Setup, UINT32 Offset, UINT32 Width, UINT32 Bit) {
  return (UINT32)(Setup[Offset] & ((1u << Width) - 1u)) << Bit;
}

// PolicyHeader: revision, 1, flags (bit 0 always, bit 1 when Setup values apply), 0.
static inline UINT32 PolicyHeader(UINT8 Revision, UINT8 Flags) {
  return (UINT32)Revision | (1u << 8) | ((UINT32)Flags << 16);
}
#define POLICY_HEADER_BASE 0x01u
#define POLICY_HEADER_SETUP_APPLIED 0x02u

#define PLATFORM_POLICY_REVISION 9u
#define CHIPSET_POLICY_REVISION 11u

extern "C" {

void BuildPlatformPolicyHob(CONST EFI_PEI_SERVICES** PeiServices, const UINT8* Setup,
                            BOOLEAN SetupAvailable) {
  PlatformPolicyHob* Hob = NULL;
  if (EFI_ERROR((*PeiServices)
                    ->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(PlatformPolicyHob),
                                (VOID**)&Hob))) {
    return;
  }
  PlatformPolicyData* Data = &Hob->Data;
  (*PeiServices)->SetMem(Data, sizeof(*Data), 0);
  Hob->Header.Name = gPlatformPolicyHobGuid;

  // Values when "Setup" was not read.
  Data->Header =
      PolicyHeader(PLATFORM_POLICY_REVISION, POLICY_HEADER_BASE | POLICY_HEADER_SETUP_APPLIED);
  Data->Word8 = 0x0400;
  Data->Byte10 = 0x10;
  Data->Byte11 = 0x05;        // bit 0 = 1, bit 1 = 0, bit 2 = 1
  Data->Word12 = 0x00000004;  // bit 1 = 0, bit 2 = 1
  Data->Word42 = 0x0000000B;  // bits 2:0 = 3, bit 3 = 1, bit 4 = 0
  Data->Byte46 = 0x01;
  Data->Word49 = 0x00000002;  // bits 1:0 = 2, bits 2 and 3 = 0

  if (!SetupAvailable) {
    return;
  }
  Data->Byte10 = Setup[SETUP_PLATFORM_DATA10];
  Data->Byte11 = (UINT8)(0x05 | SetupBit(Setup, SETUP_PLATFORM_DATA11_BIT1, 1));
  Data->Word12 = SetupBit(Setup, SETUP_PLATFORM_DATA12_BIT1, 1) |
                 SetupBit(Setup, SETUP_PLATFORM_DATA12_BIT2, 2);
  Data->Word42 = SetupBits(Setup, SETUP_PLATFORM_DATA42_BITS2_0, 3, 0) |
                 SetupBit(Setup, SETUP_PLATFORM_DATA42_BIT3, 3) |
                 SetupBit(Setup, SETUP_PLATFORM_DATA42_BIT4, 4);
  Data->Byte46 = Setup[SETUP_PLATFORM_DATA46];
  Data->Word49 = SetupBits(Setup, SETUP_PLATFORM_DATA49_BITS1_0, 2, 0) |
                 SetupBit(Setup, SETUP_PLATFORM_DATA49_BIT2, 2) |
                 SetupBit(Setup, SETUP_PLATFORM_DATA49_BIT3, 3);
}

void BuildChipsetPolicyHob(CONST EFI_PEI_SERVICES** PeiServices, const UINT8* Setup,
                           BOOLEAN SetupAvailable) {
  ChipsetPolicyHob* Hob = NULL;
  if (EFI_ERROR((*PeiServices)
                    ->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(ChipsetPolicyHob),
                                (VOID**)&Hob))) {
    return;
  }
  ChipsetPolicyData* Data = &Hob->Data;
  (*PeiServices)->SetMem(Data, sizeof(*Data), 0);
  Hob->Header.Name = gChipsetPolicyHobGuid;
  // The module runs where it was placed, so this address stays valid while PEI runs.
  Data->GpioCallback = (UINT32)(UINTN)&GpioPolicyCallback;
  Data->Header = PolicyHeader(CHIPSET_POLICY_REVISION, POLICY_HEADER_BASE);

  // The LPC bridge identity, revision first.
  Data->LpcRevisionId = MemRead8(PCIE_LPC_REVISION_ID);
  Data->LpcDeviceId = MemRead16(PCIE_LPC_DEVICE_ID);

  Data->Word4 = 1;
  Data->Flags8 = 0x0000C000;  // bits 15 and 14
  Data->Byte18 = 1;

  if (!SetupAvailable) {
    return;
  }
  Data->Header =
      PolicyHeader(CHIPSET_POLICY_REVISION, POLICY_HEADER_BASE | POLICY_HEADER_SETUP_APPLIED);
  Data->Flags8 =
      0x0000C000 | SetupBit(Setup, SETUP_CHIPSET_DATA8_BIT12, 12) |
      SetupBit(Setup, SETUP_CHIPSET_DATA8_BIT10, 10) |
      SetupBit(Setup, SETUP_CHIPSET_DATA8_BIT7, 7) | SetupBit(Setup, SETUP_CHIPSET_DATA8_BIT6, 6) |
      SetupBit(Setup, SETUP_CHIPSET_DATA8_BIT5, 5) | SetupBit(Setup, SETUP_CHIPSET_DATA8_BIT4, 4) |
      SetupBit(Setup, SETUP_CHIPSET_DATA8_BIT3, 3) | SetupBit(Setup, SETUP_CHIPSET_DATA8_BIT2, 2) |
      SetupBit(Setup, SETUP_CHIPSET_DATA8_BIT1, 1);
  Data->Byte15 = Setup[SETUP_CHIPSET_DATA15];
  Data->Byte16 = Setup[SETUP_CHIPSET_DATA16];
  Data->Byte17 = Setup[SETUP_CHIPSET_DATA17];
  Data->Byte18 = Setup[SETUP_CHIPSET_DATA18];
  Data->Byte19 = Setup[SETUP_CHIPSET_DATA19];
  Data->Byte20 = Setup[SETUP_CHIPSET_DATA20];
  for (UINT32 K = 0; K < sizeof(Data->Group21); K++) {
    Data->Group21[K] = (UINT8)(1u | SetupBit(Setup, SETUP_CHIPSET_DATA21_BIT1_FIRST + K, 1) |
                               SetupBit(Setup, SETUP_CHIPSET_DATA21_BIT2_FIRST + K, 2) |
                               SetupBit(Setup, SETUP_CHIPSET_DATA21_BIT4_FIRST + K, 4));
  }
  Data->Word27 = 0x0045;
  Data->Word29 = 0x0045;
  Data->Word31 = 1;
  Data->Word35 = 1;
  Data->Byte39 = (UINT8)(SetupBits(Setup, SETUP_CHIPSET_DATA39_BITS1_0, 2, 0) |
                         SetupBits(Setup, SETUP_CHIPSET_DATA39_BITS3_2, 2, 2) |
                         SetupBit(Setup, SETUP_CHIPSET_DATA39_BIT4, 4) |
                         SetupBit(Setup, SETUP_CHIPSET_DATA39_BIT5, 5));
  Data->Byte41 = Setup[SETUP_CHIPSET_DATA41];
  Data->Byte42 = Setup[SETUP_CHIPSET_DATA42];
  Data->Byte43 = Setup[SETUP_CHIPSET_DATA43];
  for (UINT32 J = 0; J < sizeof(Data->Group44); J++) {
    Data->Group44[J] = (UINT8)SetupBit(Setup, SETUP_CHIPSET_DATA44_BIT0_FIRST + J, 0);
  }
  for (UINT32 J = 0; J < sizeof(Data->Group58); J++) {
    Data->Group58[J] = (UINT8)SetupBits(Setup, SETUP_CHIPSET_DATA58_BITS1_0_FIRST + J, 2, 0);
  }
  Data->Byte98 = Setup[SETUP_CHIPSET_DATA98];
  Data->Byte99 = Setup[SETUP_CHIPSET_DATA99];
  Data->Byte101 = Setup[SETUP_CHIPSET_DATA101];
  Data->Byte102 = Setup[SETUP_CHIPSET_DATA102];

  // The group of bytes 105..109 is enabled by any nonzero value, yet only bit 0 of that value is
  // copied into byte 105.
  if (Setup[SETUP_CHIPSET_GROUP_ENABLE] != 0) {
    Data->Byte105 = (UINT8)(SetupBit(Setup, SETUP_CHIPSET_GROUP_ENABLE, 0) |
                            SetupBit(Setup, SETUP_CHIPSET_DATA105_BIT1, 1) | 0x0C);
    UINT8 Byte106 = (UINT8)SetupBit(Setup, SETUP_CHIPSET_DATA106_BIT0, 0);
    if ((Setup[SETUP_CHIPSET_DATA105_BIT1] & 1u) != 0) {
      Byte106 |= (UINT8)(0x02 | SetupBit(Setup, SETUP_CHIPSET_DATA106_BIT2, 2) |
                         SetupBit(Setup, SETUP_CHIPSET_DATA106_BIT3, 3) |
                         SetupBit(Setup, SETUP_CHIPSET_DATA106_BIT4, 4) |
                         SetupBit(Setup, SETUP_CHIPSET_DATA106_BIT5, 5));
    }
    Data->Byte106 = Byte106;
    Data->Byte107 = (UINT8)(SetupBit(Setup, SETUP_CHIPSET_DATA107_BIT0, 0) |
                            SetupBit(Setup, SETUP_CHIPSET_DATA107_BIT1, 1) |
                            SetupBit(Setup, SETUP_CHIPSET_DATA107_BIT2, 2));
    Data->Byte108 = Setup[SETUP_CHIPSET_DATA108];
    Data->Byte109 = Setup[SETUP_CHIPSET_DATA109];
  }
}

// This HOB is not cleared: only the named bits are written, each as a read-modify-write, and every
// other bit keeps what CreateHob left in the new HOB.
void BuildTaggedPolicyHob(CONST EFI_PEI_SERVICES** PeiServices, const UINT8* Setup,
                          BOOLEAN SetupAvailable) {
  TaggedPolicyHob* Hob = NULL;
  if (EFI_ERROR((*PeiServices)
                    ->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(TaggedPolicyHob),
                                (VOID**)&Hob))) {
    return;
  }
  TaggedPolicyData* Data = &Hob->Data;
  Data->Tag = TAGGED_POLICY_TAG;
  Data->Switches4 |= 1u << 0;
  Data->Switches4 &= ~(1u << 3);
  Data->Switches4 |= 1u << 2;
  Data->Switches8 |= 1u << 0;
  Hob->Header.Name = gTaggedPolicyHobGuid;

  if (!SetupAvailable) {
    return;
  }
  Data->Switches4 = (Data->Switches4 & ~(1u << 0)) | SetupBit(Setup, SETUP_TAGGED_DATA4_BIT0, 0);
  Data->Switches4 = (Data->Switches4 & ~(1u << 2)) | SetupBit(Setup, SETUP_TAGGED_DATA4_BIT2, 2);
  Data->Switches8 = (Data->Switches8 & ~(1u << 0)) | SetupBit(Setup, SETUP_TAGGED_DATA8_BIT0, 0);
  Data->Switches4 = (Data->Switches4 & ~(1u << 3)) | SetupBit(Setup, SETUP_TAGGED_DATA4_BIT3, 3);
}

}  // extern "C"
