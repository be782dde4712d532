// SMBus transaction interfaces: the Framework PEI SMBus PPI and the SMBus host-controller protocol,
// written from the published layouts. Both carry one transaction per Execute call.
#ifndef BOARD_COMMON_EFI_EFI_SMBUS_H_
#define BOARD_COMMON_EFI_EFI_SMBUS_H_

#include "efi_base.h"
#include "efi_pei.h"

// 7-bit device address in a native-width word, passed by value.
typedef struct {
  // Seven-bit unsigned field in a UINTN, so the struct is one native word, as asserted below, and
  // travels by value like an integer. Storing a larger number keeps only the low seven bits: 0x150
  // becomes 0x50.
  UINTN SmbusDeviceAddress : 7;
} EFI_SMBUS_DEVICE_ADDRESS;

// The command travels in a full native word, not in a byte.
typedef UINTN EFI_SMBUS_DEVICE_COMMAND;

// The numbers are part of the interface. The callee receives only the 32-bit value (asserted
// below), so existing values 0 to 11 must never be renumbered or reused.
typedef enum {
  EfiSmbusQuickRead = 0,
  EfiSmbusQuickWrite = 1,
  EfiSmbusReceiveByte = 2,
  EfiSmbusSendByte = 3,
  EfiSmbusReadByte = 4,
  EfiSmbusWriteByte = 5,
  EfiSmbusReadWord = 6,
  EfiSmbusWriteWord = 7,
  EfiSmbusReadBlock = 8,
  EfiSmbusWriteBlock = 9,
  EfiSmbusProcessCall = 10,
  EfiSmbusBWBRProcessCall = 11
} EFI_SMBUS_OPERATION;

// Unique device identifier used by address resolution.
typedef struct {
  // Offsets are 0, 4, 6, 8, 10, 12, 14 and 15. Putting the UINT32 first and the two bytes last
  // leaves no padding, which gives the 16 bytes asserted below.
  UINT32 VendorSpecificId;
  UINT16 SubsystemDeviceId;
  UINT16 SubsystemVendorId;
  UINT16 Interface;
  UINT16 DeviceId;
  UINT16 VendorId;
  UINT8 VendorRevision;
  UINT8 DeviceCapabilities;
} EFI_SMBUS_UDID;

// Element type of the map that GetArpMap hands back through its double pointer. The address word
// comes first, so an entry is 24 bytes on a 64-bit build (8 plus 16) and 20 bytes on IA32.
typedef struct {
  EFI_SMBUS_DEVICE_ADDRESS SmbusDeviceAddress;
  EFI_SMBUS_UDID SmbusDeviceUdid;
} EFI_SMBUS_DEVICE_MAP;

// -------------------------------------------------------------------------------------------------
// PEI SMBus PPI (Framework)

typedef struct _EFI_PEI_SMBUS_PPI EFI_PEI_SMBUS_PPI;

// Takes the PEI services pointer ahead of This, which the DXE Execute does not. Length goes by
// address, so the callee can both read it and write a value back.
typedef EFI_STATUS(EFIAPI* EFI_PEI_SMBUS_PPI_EXECUTE_OPERATION)(
    CONST EFI_PEI_SERVICES** PeiServices, EFI_PEI_SMBUS_PPI* This,
    EFI_SMBUS_DEVICE_ADDRESS SlaveAddress, EFI_SMBUS_DEVICE_COMMAND Command,
    EFI_SMBUS_OPERATION Operation, BOOLEAN PecCheck, UINTN* Length, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_PEI_SMBUS_PPI_ARP_DEVICE)(CONST EFI_PEI_SERVICES** PeiServices,
                                                         EFI_PEI_SMBUS_PPI* This, BOOLEAN ArpAll,
                                                         EFI_SMBUS_UDID* SmbusUdid,
                                                         EFI_SMBUS_DEVICE_ADDRESS* SlaveAddress);
// The map comes back as a pointer written through SmbusDeviceMap, with a size written through
// Length.
typedef EFI_STATUS(EFIAPI* EFI_PEI_SMBUS_PPI_GET_ARP_MAP)(CONST EFI_PEI_SERVICES** PeiServices,
                                                          EFI_PEI_SMBUS_PPI* This, UINTN* Length,
                                                          EFI_SMBUS_DEVICE_MAP** SmbusDeviceMap);
// Callback type that Notify takes as NotifyFunction. It is handed the PPI as SmbusPpi, alongside a
// slave address and a Data word.
typedef EFI_STATUS(EFIAPI* EFI_PEI_SMBUS_NOTIFY_FUNCTION)(CONST EFI_PEI_SERVICES** PeiServices,
                                                          EFI_PEI_SMBUS_PPI* SmbusPpi,
                                                          EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                                          UINTN Data);
typedef EFI_STATUS(EFIAPI* EFI_PEI_SMBUS_PPI_NOTIFY)(CONST EFI_PEI_SERVICES** PeiServices,
                                                     EFI_PEI_SMBUS_PPI* This,
                                                     EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                                     UINTN Data,
                                                     EFI_PEI_SMBUS_NOTIFY_FUNCTION NotifyFunction);

// Member order is the call table itself: callers reach each function by its slot. The asserts
// below check only the size and the first slot, so swapping any two later members would still
// compile and would call the wrong function.
struct _EFI_PEI_SMBUS_PPI {
  EFI_PEI_SMBUS_PPI_EXECUTE_OPERATION Execute;
  EFI_PEI_SMBUS_PPI_ARP_DEVICE ArpDevice;
  EFI_PEI_SMBUS_PPI_GET_ARP_MAP GetArpMap;
  EFI_PEI_SMBUS_PPI_NOTIFY Notify;
};

// Key for looking the PPI up; it must match the producer's value byte for byte.
static constexpr EFI_GUID gEfiPeiSmbusPpiGuid = {
    0xABD42895, 0x78CF, 0x4872, {0x84, 0x44, 0x1B, 0x5C, 0x18, 0x0B, 0xFB, 0xDA}};

// -------------------------------------------------------------------------------------------------
// SMBus host-controller protocol (DXE)

typedef struct _EFI_SMBUS_HC_PROTOCOL EFI_SMBUS_HC_PROTOCOL;

// Same transaction as the PPI's Execute without the services pointer; here This is const.
typedef EFI_STATUS(EFIAPI* EFI_SMBUS_HC_EXECUTE_OPERATION)(CONST EFI_SMBUS_HC_PROTOCOL* This,
                                                           EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                                           EFI_SMBUS_DEVICE_COMMAND Command,
                                                           EFI_SMBUS_OPERATION Operation,
                                                           BOOLEAN PecCheck, UINTN* Length,
                                                           VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_SMBUS_HC_PROTOCOL_ARP_DEVICE)(
    CONST EFI_SMBUS_HC_PROTOCOL* This, BOOLEAN ArpAll, EFI_SMBUS_UDID* SmbusUdid,
    EFI_SMBUS_DEVICE_ADDRESS* SlaveAddress);
typedef EFI_STATUS(EFIAPI* EFI_SMBUS_HC_PROTOCOL_GET_ARP_MAP)(
    CONST EFI_SMBUS_HC_PROTOCOL* This, UINTN* Length, EFI_SMBUS_DEVICE_MAP** SmbusDeviceMap);
// Unlike the PEI callback, it gets no interface pointer, only the address and Data.
typedef EFI_STATUS(EFIAPI* EFI_SMBUS_NOTIFY_FUNCTION)(EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                                      UINTN Data);
typedef EFI_STATUS(EFIAPI* EFI_SMBUS_HC_PROTOCOL_NOTIFY)(CONST EFI_SMBUS_HC_PROTOCOL* This,
                                                         EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                                         UINTN Data,
                                                         EFI_SMBUS_NOTIFY_FUNCTION NotifyFunction);

struct _EFI_SMBUS_HC_PROTOCOL {
  EFI_SMBUS_HC_EXECUTE_OPERATION Execute;
  EFI_SMBUS_HC_PROTOCOL_ARP_DEVICE ArpDevice;
  EFI_SMBUS_HC_PROTOCOL_GET_ARP_MAP GetArpMap;
  EFI_SMBUS_HC_PROTOCOL_NOTIFY Notify;
};

static constexpr EFI_GUID gEfiSmbusHcProtocolGuid = {
    0xE49D33ED, 0x513D, 0x4634, {0xB6, 0x98, 0x6F, 0x55, 0xAA, 0x75, 0x1C, 0x1B}};

// -------------------------------------------------------------------------------------------------
// Layout checks

static_assert(sizeof(EFI_SMBUS_DEVICE_ADDRESS) == sizeof(UINTN),
              "SMBus address is one native word");
// Guards against builds that shrink enumerations, such as GCC's -fshort-enums. That flag would
// make EFI_SMBUS_OPERATION one byte instead of the 32-bit value the interface carries.
static_assert(sizeof(EFI_SMBUS_OPERATION) == 4, "enumerations are 32-bit");
static_assert(sizeof(EFI_SMBUS_UDID) == 16, "EFI_SMBUS_UDID is 16 bytes");
static_assert(sizeof(EFI_PEI_SMBUS_PPI) == 4 * sizeof(VOID*),
              "EFI_PEI_SMBUS_PPI holds four functions");
static_assert(sizeof(EFI_SMBUS_HC_PROTOCOL) == 4 * sizeof(VOID*),
              "EFI_SMBUS_HC_PROTOCOL holds four functions");
static_assert(offsetof(EFI_PEI_SMBUS_PPI, Execute) == 0, "Execute is the first member");
static_assert(offsetof(EFI_SMBUS_HC_PROTOCOL, Execute) == 0, "Execute is the first member");

#endif  // BOARD_COMMON_EFI_EFI_SMBUS_H_
