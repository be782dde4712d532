// hwmon_smm: a Framework SMM driver that loads a second copy of itself into SMRAM, reads the
// board's hardware monitor on software SMI 0x77 into the SMBIOS probe structures and sets the 12 V
// probe limits on software SMI 0x88.
//
// Every copy of the image has its own module state. The first copy runs in DXE and only asks the
// SMM base protocol to load the second; the second registers the handlers and keeps the state that
// the handlers read. Functions and variables that the simulator and tests reach by name have C
// linkage.
#ifndef BOARD_SMM_HWMON_SMM_H_
#define BOARD_SMM_HWMON_SMM_H_

#include "common/board_hook.h"
#include "common/efi/efi.h"
#include "smm/registrar_protocol.h"

// -------------------------------------------------------------------------------------------------
// Constants of the board

// Software SMI values served.
#define HWMON_SW_SMI_PROBE_REFRESH 0x77u
#define HWMON_SW_SMI_VOLTAGE_LIMITS 0x88u

// The hardware monitor: SMBus device 0x28, addressed for reading.
#define HWMON_SMBUS_ADDRESS_READ 0x51u  // (0x28 << 1) | 1

// SMBIOS structure header: type, formatted length, handle.
#define SMBIOS_HEADER_SIZE 4u
#define SMBIOS_HANDLE_OFFSET 2u

// How much of the structure table a lookup walks. The mailbox length is 32-bit and a table may be
// longer, but every lookup holds all processors in SMM for as long as its walk takes: only the
// first 64 KiB are walked, where the probe structures lie. The whole claimed range is still checked
// against SMRAM and the 4 GiB limit before any of it is used.
#define SMBIOS_TABLE_WALK_LIMIT 0x10000u

// Descriptors of the SMRAM map kept from the SMM access protocol.
#define HWMON_MAX_SMRAM_RANGES 8u

#ifdef __cplusplus
extern "C" {
#endif

// -------------------------------------------------------------------------------------------------
// Module state (one set per copy of the image)

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE* gST;
extern EFI_BOOT_SERVICES* gBS;
extern EFI_RUNTIME_SERVICES* gRT;
extern EFI_SMM_BASE_PROTOCOL* gSmmBase;
extern EFI_SMM_SYSTEM_TABLE* gSmst;
extern EFI_EVENT gRegistrarArrivalEvent;
extern VOID* gRegistrarArrivalRegistration;

// Position of the board hook that claimed the board, BOARD_HOOK_NONE for none.
extern UINT32 SelectedHook;
extern const BoardHook BoardHookTable[];

// Bit 0/1: fan 1/2 reading failed. Bit 2/3: temperature 1/2 critical.
extern UINT8 ReadingFlags;
#define READING_FLAG_FAN1_FAILED 0x01u
#define READING_FLAG_FAN2_FAILED 0x02u
#define READING_FLAG_TEMP1_CRITICAL 0x04u
#define READING_FLAG_TEMP2_CRITICAL 0x08u

// The SMRAM map as the platform reported it in the second pass. While SmramRangesKnown is FALSE
// (no SMM access protocol, or a map it could not report) the SMBIOS table is never used.
extern EFI_SMRAM_DESCRIPTOR SmramRanges[HWMON_MAX_SMRAM_RANGES];
extern UINT32 SmramRangeCount;
extern BOOLEAN SmramRangesKnown;

// -------------------------------------------------------------------------------------------------
// Loading and registration (smm_driver.cpp, device_path.cpp, smram_ranges.cpp)

EFI_STATUS EFIAPI HwmonSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

typedef EFI_STATUS (*SMM_INIT_FUNCTION)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS SmmDriverLoad(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                         SMM_INIT_FUNCTION InitFunction);
EFI_STATUS HwmonSmmInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

void WatchProtocolArrival(CONST EFI_GUID* Protocol, EFI_EVENT_NOTIFY NotifyFunction,
                          VOID* NotifyContext, EFI_EVENT* Event, VOID** Registration);
VOID EFIAPI RegistrarArrivalNotify(EFI_EVENT Event, VOID* Context);

// A new device path in boot-services pool: the nodes of First, then those of Second, then an end
// node. NULL when the pool allocation fails.
EFI_DEVICE_PATH_PROTOCOL* JoinDevicePaths(CONST EFI_DEVICE_PATH_PROTOCOL* First,
                                          CONST EFI_DEVICE_PATH_PROTOCOL* Second);

// Asks the platform's SMM access protocol for the SMRAM map; fills the SMRAM state above.
void LearnSmramRanges(void);
// TRUE when [Start, Start + Length) overlaps no SMRAM range (by physical or processor address).
// FALSE whenever the map is unknown.
BOOLEAN RangeOutsideSmram(UINT64 Start, UINT64 Length);

// The hook of this module: it claims nothing and declines every event.
EFI_STATUS HwmonBoardHook(VOID* Context, UINT32 EventCode, VOID* EventData);

// -------------------------------------------------------------------------------------------------
// Hardware monitor readings (hwm_readings.cpp)

// Each reading returns TRUE with its value in *Value, or FALSE when one of its registers could
// not be read (another owner held the SMBus controller), with *Value and ReadingFlags unchanged.
BOOLEAN ReadHwmVoltage(UINT8 ChannelRegister, UINT16 Scale, UINT16* Value);
BOOLEAN ReadHwmFanSpeed(UINT8 CountRegister, UINT8 FlagBit, UINT16* Value);
BOOLEAN ReadHwmTemperature(UINT8 Register, UINT8 FlagBit, UINT16* Value);

typedef BOOLEAN (*HWM_READING)(UINT16* Value);
BOOLEAN ReadHwmVoltageV1(UINT16* Value);
BOOLEAN ReadHwmVoltageV2(UINT16* Value);
BOOLEAN ReadHwmVoltageV3(UINT16* Value);
BOOLEAN ReadHwmVoltageV4(UINT16* Value);
BOOLEAN ReadHwmFanSpeedF1(UINT16* Value);
BOOLEAN ReadHwmFanSpeedF2(UINT16* Value);
BOOLEAN ReadHwmTemperatureT1(UINT16* Value);
BOOLEAN ReadHwmTemperatureT2(UINT16* Value);

// -------------------------------------------------------------------------------------------------
// SMBIOS probes (smbios_probes.cpp)

// Size of the structure at Structure (formatted area and string set), or 0 when its header, its
// formatted area or its string set does not end at or before TableEnd.
UINT32 SmbiosStructureSize(UINT64 Structure, UINT64 TableEnd);
// Address of the first structure carrying Handle in the table the mailbox describes, or 0. When
// found and TableEnd is not NULL, *TableEnd receives the end of the table it was found in.
UINT32 FindSmbiosStructure(UINT16 Handle, UINT64* TableEnd);
void RefreshSmbiosProbes(void);
void SetVoltageProbeLimits(void);

// -------------------------------------------------------------------------------------------------
// Handlers (smi_handlers.cpp)

VOID EFIAPI ProbeRefreshSmi(EFI_HANDLE DispatchHandle,
                            EFI_SMM_SW_DISPATCH_CONTEXT* DispatchContext);
VOID EFIAPI VoltageLimitSmi(EFI_HANDLE DispatchHandle,
                            EFI_SMM_SW_DISPATCH_CONTEXT* DispatchContext);
VOID EFIAPI S3EntrySmi(EFI_HANDLE DispatchHandle, EFI_SMM_SX_DISPATCH_CONTEXT* DispatchContext);
EFI_STATUS EFIAPI SmmBaseCallback(EFI_HANDLE SmmImageHandle, VOID* CommunicationBuffer,
                                  UINTN* SourceSize);
EFI_STATUS EFIAPI RegistrarCallbackA(VOID);
EFI_STATUS EFIAPI RegistrarCallbackB(VOID);

#ifdef __cplusplus
}
#endif

#endif  // BOARD_SMM_HWMON_SMM_H_
