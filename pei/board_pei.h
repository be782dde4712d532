// board_pei: the 32-bit PEI module of this board. It executes in place from flash, so it has no
// writable data of its own: state that outlives the entry point travels in the BoardInfoPpi record,
// the policy HOBs and the hardware; tables adapted at run time are copied to the stack.
#ifndef BOARD_PEI_BOARD_PEI_H_
#define BOARD_PEI_BOARD_PEI_H_

#include "common/board_hook.h"
#include "common/efi/efi_pei.h"
#include "common/efi/efi_smbus.h"

// -------------------------------------------------------------------------------------------------
// Board-info PPI: the record the entry point installs for later PEI code (and itself, at SMBus
// arrival).

static constexpr EFI_GUID gBoardInfoPpiGuid = {
    0x045B5C8D, 0x6641, 0x4DB2, {0x93, 0x22, 0xA2, 0xBD, 0x07, 0x43, 0x24, 0x05}};

// Flags: the board asks for its SMBus devices to be programmed when the SMBus PPI arrives.
#define BOARD_INFO_SMBUS_INIT_REQUESTED 0x00000100u

typedef struct {
  UINT32 HookIndex;         // position in BoardHookTable of the hook that claimed the board
  UINT32 Flags;             // BOARD_INFO_SMBUS_INIT_REQUESTED, nothing else
  UINT8 MonitorLevelSet;    // Setup byte 209, or 0
  UINT8 MonitorTempMargin;  // Setup byte 210, or 0
  UINT8 Reserved[2];
} BoardInfoPpi;
static_assert(sizeof(BoardInfoPpi) == 12, "BoardInfoPpi is 12 bytes");
static_assert(offsetof(BoardInfoPpi, Flags) == 4, "BoardInfoPpi layout");
static_assert(offsetof(BoardInfoPpi, MonitorLevelSet) == 8, "BoardInfoPpi layout");
static_assert(offsetof(BoardInfoPpi, MonitorTempMargin) == 9, "BoardInfoPpi layout");

// -------------------------------------------------------------------------------------------------
// The three policy HOBs: GUID HOBs whose data layout is the whole contract with the chipset modules
// that consume them. Fields are named by their data offset; the consumer gives them their meaning.

#pragma pack(push, 1)

static constexpr EFI_GUID gPlatformPolicyHobGuid = {
    0xA6351A87, 0x2965, 0x4718, {0x88, 0xC7, 0x0B, 0x5B, 0x5A, 0xC0, 0xB5, 0xE4}};

typedef struct {
  UINT32 Header;  // 0: PolicyHeader
  UINT8 Zero4[4];
  UINT16 Word8;   // 8
  UINT8 Byte10;   // 10
  UINT8 Byte11;   // 11
  UINT32 Word12;  // 12
  UINT8 Zero16[26];
  UINT32 Word42;  // 42 (unaligned)
  UINT8 Byte46;   // 46
  UINT8 Zero47[2];
  UINT32 Word49;  // 49 (unaligned)
  UINT8 Zero53[98];
} PlatformPolicyData;

typedef struct {
  EFI_HOB_GUID_TYPE Header;
  PlatformPolicyData Data;
} PlatformPolicyHob;

static_assert(sizeof(PlatformPolicyData) == 151, "PlatformPolicyHob carries 151 data bytes");
static_assert(sizeof(PlatformPolicyHob) == 175, "PlatformPolicyHob is 175 bytes");
static_assert(offsetof(PlatformPolicyData, Word8) == 8, "PlatformPolicyHob layout");
static_assert(offsetof(PlatformPolicyData, Byte10) == 10, "PlatformPolicyHob layout");
static_assert(offsetof(PlatformPolicyData, Byte11) == 11, "PlatformPolicyHob layout");
static_assert(offsetof(PlatformPolicyData, Word12) == 12, "PlatformPolicyHob layout");
static_assert(offsetof(PlatformPolicyData, Word42) == 42, "PlatformPolicyHob layout");
static_assert(offsetof(PlatformPolicyData, Byte46) == 46, "PlatformPolicyHob layout");
static_assert(offsetof(PlatformPolicyData, Word49) == 49, "PlatformPolicyHob layout");

static constexpr EFI_GUID gChipsetPolicyHobGuid = {
    0x2CD84488, 0x72E6, 0x48A7, {0xBA, 0x26, 0x4F, 0x40, 0x43, 0xAC, 0xE1, 0x82}};

typedef struct {
  UINT32 Header;        // 0: PolicyHeader
  UINT32 Word4;         // 4
  UINT32 Flags8;        // 8
  UINT16 LpcDeviceId;   // 12
  UINT8 LpcRevisionId;  // 14
  UINT8 Byte15;         // 15..20: single Setup bytes
  UINT8 Byte16;
  UINT8 Byte17;
  UINT8 Byte18;
  UINT8 Byte19;
  UINT8 Byte20;
  UINT8 Group21[6];  // 21..26
  UINT16 Word27;     // 27
  UINT16 Word29;     // 29
  UINT32 Word31;     // 31
  UINT32 Word35;     // 35
  UINT8 Byte39;      // 39
  UINT8 Zero40;
  UINT8 Byte41;  // 41..43
  UINT8 Byte42;
  UINT8 Byte43;
  UINT8 Group44[14];  // 44..57
  UINT8 Group58[6];   // 58..63
  UINT8 Zero64[34];
  UINT8 Byte98;  // 98
  UINT8 Byte99;  // 99
  UINT8 Zero100;
  UINT8 Byte101;  // 101
  UINT8 Byte102;  // 102
  UINT8 Zero103[2];
  UINT8 Byte105;  // 105..109: the group of Setup bytes 170..181
  UINT8 Byte106;
  UINT8 Byte107;
  UINT8 Byte108;
  UINT8 Byte109;
  UINT8 Zero110[8];
  UINT32 GpioCallback;  // 118: 32-bit address of GpioPolicyCallback
} ChipsetPolicyData;

typedef struct {
  EFI_HOB_GUID_TYPE Header;
  ChipsetPolicyData Data;
} ChipsetPolicyHob;

static_assert(sizeof(ChipsetPolicyData) == 122, "ChipsetPolicyHob carries 122 data bytes");
static_assert(sizeof(ChipsetPolicyHob) == 146, "ChipsetPolicyHob is 146 bytes");
static_assert(offsetof(ChipsetPolicyData, Flags8) == 8, "ChipsetPolicyHob layout");
static_assert(offsetof(ChipsetPolicyData, LpcDeviceId) == 12, "ChipsetPolicyHob layout");
static_assert(offsetof(ChipsetPolicyData, LpcRevisionId) == 14, "ChipsetPolicyHob layout");
static_assert(offsetof(ChipsetPolicyData, Byte15) == 15, "ChipsetPolicyHob layout");
static_assert(offsetof(ChipsetPolicyData, Byte20) == 20, "ChipsetPolicyHob layout");
static_assert(offsetof(ChipsetPolicyData, Group21) == 21, "ChipsetPolicyHob layout");
static_assert(offsetof(ChipsetPolicyData, Word27) == 27, "ChipsetPolicyHob layout");
static_assert(offsetof(ChipsetPolicyData, Word29) == 29, "ChipsetPolicyHob layout");
static_assert(offsetof(ChipsetPolicyData, Word31) == 31, "ChipsetPolicyHob layout");
static_assert(offsetof(ChipsetPolicyData, Word35) == 35, "ChipsetPolicyHob layout");
static_assert(offsetof(ChipsetPolicyData, Byte39) == 39, "ChipsetPolicyHob layout");
static_assert(offsetof(ChipsetPolicyData, Byte41) == 41, "ChipsetPolicyHob layout");
static_assert(offsetof(ChipsetPolicyData, Group44) == 44, "ChipsetPolicyHob layout");
static_assert(offsetof(ChipsetPolicyData, Group58) == 58, "ChipsetPolicyHob layout");
static_assert(offsetof(ChipsetPolicyData, Byte98) == 98, "ChipsetPolicyHob layout");
static_assert(offsetof(ChipsetPolicyData, Byte101) == 101, "ChipsetPolicyHob layout");
static_assert(offsetof(ChipsetPolicyData, Byte105) == 105, "ChipsetPolicyHob layout");
static_assert(offsetof(ChipsetPolicyData, Byte109) == 109, "ChipsetPolicyHob layout");
static_assert(offsetof(ChipsetPolicyData, GpioCallback) == 118, "ChipsetPolicyHob layout");

static constexpr EFI_GUID gTaggedPolicyHobGuid = {
    0xA2A478E3, 0xA543, 0x4B88, {0x82, 0xF2, 0xAD, 0x04, 0x04, 0x89, 0xC6, 0x53}};

#define TAGGED_POLICY_TAG 0x5F4D455Fu  // bytes 5F 45 4D 5F

typedef struct {
  UINT32 Tag;           // 0
  UINT32 Switches4;     // 4: bits 0, 2, 3 written
  UINT32 Switches8;     // 8: bit 0 written
  UINT8 Untouched[14];  // 12: left as CreateHob delivered it
} TaggedPolicyData;

typedef struct {
  EFI_HOB_GUID_TYPE Header;
  TaggedPolicyData Data;
} TaggedPolicyHob;

static_assert(sizeof(TaggedPolicyData) == 26, "TaggedPolicyHob carries 26 data bytes");
static_assert(sizeof(TaggedPolicyHob) == 50, "TaggedPolicyHob is 50 bytes");
static_assert(offsetof(TaggedPolicyData, Switches4) == 4, "TaggedPolicyHob layout");
static_assert(offsetof(TaggedPolicyData, Switches8) == 8, "TaggedPolicyHob layout");

#pragma pack(pop)

static_assert(offsetof(PlatformPolicyHob, Data) == 24, "policy data follows the GUID HOB header");
static_assert(offsetof(ChipsetPolicyHob, Data) == 24, "policy data follows the GUID HOB header");
static_assert(offsetof(TaggedPolicyHob, Data) == 24, "policy data follows the GUID HOB header");

// GpioPolicyCallback's request code for "program the GPIOs".
#define GPIO_POLICY_REQUEST_PROGRAM 0x00030001u

// -------------------------------------------------------------------------------------------------
// Hardware-monitor initialization records.

typedef struct {
  UINT8 Bank;      // written to register 0x00 (bank select) first
  UINT8 Register;  // register within the selected bank
  UINT8 Value;
} HwMonitorInitRecord;
static_assert(sizeof(HwMonitorInitRecord) == 3, "HwMonitorInitRecord is three bytes");

#define HW_MONITOR_INIT_RECORDS 43u

// -------------------------------------------------------------------------------------------------
// Functions. Those that the simulator and tests reach by name are extern "C".

#ifdef __cplusplus
extern "C" {
#endif

EFI_STATUS EFIAPI BoardPeiEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                CONST EFI_PEI_SERVICES** PeiServices);
EFI_STATUS EFIAPI SmbusArrivalNotify(CONST EFI_PEI_SERVICES** PeiServices,
                                     EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, VOID* Ppi);
// The module's board hook; Context is the PEI services pointer.
EFI_STATUS BoardPeiHook(VOID* Context, UINT32 EventCode, VOID* EventData);
EFI_STATUS DetectBoard(CONST EFI_PEI_SERVICES** PeiServices, BoardInfoPpi* BoardInfo);

extern const EFI_PEI_NOTIFY_DESCRIPTOR SmbusNotifyDescriptor;
extern const BoardHook BoardHookTable[];

// Steps of DetectBoard: each creates its HOB and fills it; a failed CreateHob skips only that HOB.
void BuildPlatformPolicyHob(CONST EFI_PEI_SERVICES** PeiServices, const UINT8* Setup,
                            BOOLEAN SetupAvailable);
void BuildChipsetPolicyHob(CONST EFI_PEI_SERVICES** PeiServices, const UINT8* Setup,
                           BOOLEAN SetupAvailable);
void BuildTaggedPolicyHob(CONST EFI_PEI_SERVICES** PeiServices, const UINT8* Setup,
                          BOOLEAN SetupAvailable);

EFI_STATUS EFIAPI GpioPolicyCallback(CONST EFI_PEI_SERVICES** PeiServices, UINT32 RequestCode);
EFI_STATUS ProgramGpios(const UINT16* Table, UINT16 Count);

EFI_STATUS ProgramClockGenerator(CONST EFI_PEI_SERVICES** PeiServices);
EFI_STATUS ProgramHwMonitor(CONST EFI_PEI_SERVICES** PeiServices, UINT8 MonitorLevelSet,
                            UINT8 MonitorTempMargin);
EFI_STATUS ProgramAuxSmbusDevice(CONST EFI_PEI_SERVICES** PeiServices);

EFI_STATUS PmTimerDelay(UINT32 Microseconds, UINT32 PmBase);

#ifdef __cplusplus
}
#endif

#endif  // BOARD_PEI_BOARD_PEI_H_
