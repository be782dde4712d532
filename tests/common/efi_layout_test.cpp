// Checks of the firmware-interface definitions that the compiler's layout asserts cannot see: GUID
// constants against their registry form, table signatures against their text, and the SMBus address
// word.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/efi/efi.h"

namespace {

// Registry form, upper case: XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, read from the bytes in memory.
std::string RegistryForm(const EFI_GUID& guid) {
  UINT8 b[16];
  std::memcpy(b, &guid, sizeof(b));
  char text[37];
  std::snprintf(text, sizeof(text),
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

TEST(EfiGuidTest, RegistryFormIsStoredWithLittleEndianFields) {
  constexpr EFI_GUID kGuid = {
      0xA6351A87, 0x2965, 0x4718, {0x88, 0xC7, 0x0B, 0x5B, 0x5A, 0xC0, 0xB5, 0xE4}};
  constexpr UINT8 kBytes[16] = {0x87, 0x1A, 0x35, 0xA6, 0x65, 0x29, 0x18, 0x47,
                                0x88, 0xC7, 0x0B, 0x5B, 0x5A, 0xC0, 0xB5, 0xE4};
  EXPECT_EQ(std::memcmp(&kGuid, kBytes, sizeof(kBytes)), 0);
  EXPECT_EQ(RegistryForm(kGuid), "A6351A87-2965-4718-88C7-0B5B5AC0B5E4");
}

struct GuidCase {
  const char* name;
  const EFI_GUID* guid;
  const char* registry_form;
};

TEST(EfiGuidTest, InterfaceGuidsMatchTheirRegistryForm) {
  const GuidCase kCases[] = {
      {"read-only variable PPI", &gEfiPeiReadOnlyVariablePpiGuid,
       "3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA"},
      {"PEI SMBus PPI", &gEfiPeiSmbusPpiGuid, "ABD42895-78CF-4872-8444-1B5C180BFBDA"},
      {"SMBus host controller", &gEfiSmbusHcProtocolGuid, "E49D33ED-513D-4634-B698-6F55AA751C1B"},
      {"loaded image", &gEfiLoadedImageProtocolGuid, "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
      {"device path", &gEfiDevicePathProtocolGuid, "09576E91-6D3F-11D2-8E39-00A0C969723B"},
      {"SMM base", &gEfiSmmBaseProtocolGuid, "1390954D-DA95-4227-9328-7282C217DAA8"},
      {"SMM software-SMI dispatch", &gEfiSmmSwDispatchProtocolGuid,
       "E541B773-DD11-420C-B026-DF993653F8BF"},
      {"SMM sleep-state dispatch", &gEfiSmmSxDispatchProtocolGuid,
       "14FC52BE-01DC-426C-91AE-A23C3E220AE8"},
      {"SMM access", &gEfiSmmAccessProtocolGuid, "3792095A-E309-4C1E-AA01-85F5655A17F1"},
  };
  for (const GuidCase& c : kCases) {
    EXPECT_EQ(RegistryForm(*c.guid), c.registry_form) << c.name;
  }
}

// CompareGuid compares all 16 bytes, not addresses: a copy is equal, and a copy that differs in any
// one byte is not.
TEST(EfiGuidTest, CompareGuidLooksAtEveryByte) {
  EFI_GUID copy = gEfiPeiSmbusPpiGuid;
  EXPECT_TRUE(CompareGuid(&copy, &gEfiPeiSmbusPpiGuid));
  for (size_t i = 0; i < sizeof(EFI_GUID); i++) {
    EFI_GUID changed = gEfiPeiSmbusPpiGuid;
    reinterpret_cast<UINT8*>(&changed)[i] ^= 0x01;
    EXPECT_FALSE(CompareGuid(&changed, &gEfiPeiSmbusPpiGuid)) << "byte " << i;
  }
  EXPECT_FALSE(CompareGuid(&gEfiPeiSmbusPpiGuid, &gEfiSmbusHcProtocolGuid));
}

TEST(EfiTableTest, SignaturesSpellTheirText) {
  const struct {
    UINT64 signature;
    const char* text;
  } kCases[] = {
      {PEI_SERVICES_SIGNATURE, "PEI SERV"},
      {EFI_SYSTEM_TABLE_SIGNATURE, "IBI SYST"},
      {EFI_BOOT_SERVICES_SIGNATURE, "BOOTSERV"},
      {EFI_RUNTIME_SERVICES_SIGNATURE, "RUNTSERV"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(std::memcmp(&c.signature, c.text, 8), 0) << c.text;
  }
  const UINT32 smst = EFI_SMM_SYSTEM_TABLE_SIGNATURE;
  EXPECT_EQ(std::memcmp(&smst, "SMST", 4), 0);
}

TEST(EfiSmbusTest, DeviceAddressOccupiesTheLowSevenBitsOfTheWord) {
  EFI_SMBUS_DEVICE_ADDRESS address = {};
  address.SmbusDeviceAddress = 0x69;
  UINTN word = 0;
  std::memcpy(&word, &address, sizeof(word));
  EXPECT_EQ(word, UINTN{0x69});

  // An 8-bit value loses its top bit; nothing spills into the rest of the word.
  volatile UINTN eight_bit = 0xE9;
  address.SmbusDeviceAddress = eight_bit;
  std::memcpy(&word, &address, sizeof(word));
  EXPECT_EQ(word, UINTN{0x69});
}

}  // namespace
