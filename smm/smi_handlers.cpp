// The handlers registered in the second pass. Each runs in SMM (the registrar callbacks whenever
// their registrar calls them) and forwards its event code to the selected board hook; this module's
// hook table selects none, so only the own work of the two software SMIs has an effect.
#include "common/hw.h"
#include "common/mailbox.h"
#include "common/smbus_host.h"
#include "smm/hwmon_smm.h"

namespace {

constexpr UINT8 kRegCpuTemperature = 0x06;
// What a registrar callback returns when no hook takes its event.
constexpr EFI_STATUS kNoHookStatus = 0xFFFFFFFFu;

}  // namespace

VOID EFIAPI ProbeRefreshSmi(EFI_HANDLE DispatchHandle,
                            EFI_SMM_SW_DISPATCH_CONTEXT* DispatchContext) {
  // Processor temperature for later boot code, in whole degrees; a reading with bit 7 set (below
  // zero or a sensor fault) is replaced by a harmless 50. While another owner holds the SMBus
  // controller nothing is read: the byte and the probes keep the last refresh's values.
  UINT8 Temperature;
  if (SmbusHostReadByte(kRegCpuTemperature, HWMON_SMBUS_ADDRESS_READ, &Temperature)) {
    MemWrite8(MAILBOX_CPU_TEMPERATURE,
              (Temperature & 0x80) != 0 ? (UINT8)MAILBOX_CPU_TEMPERATURE_FALLBACK : Temperature);
    RefreshSmbiosProbes();
  }
  ForwardBoardEvent(BoardHookTable, SelectedHook, BOARD_EVENT_SMM_PROBE_REFRESH, DispatchContext,
                    NULL);
}

VOID EFIAPI VoltageLimitSmi(EFI_HANDLE DispatchHandle,
                            EFI_SMM_SW_DISPATCH_CONTEXT* DispatchContext) {
  SetVoltageProbeLimits();
}

VOID EFIAPI S3EntrySmi(EFI_HANDLE DispatchHandle, EFI_SMM_SX_DISPATCH_CONTEXT* DispatchContext) {
  ForwardBoardEvent(BoardHookTable, SelectedHook, BOARD_EVENT_SMM_S3_ENTRY, DispatchContext, NULL);
}

EFI_STATUS EFIAPI SmmBaseCallback(EFI_HANDLE SmmImageHandle, VOID* CommunicationBuffer,
                                  UINTN* SourceSize) {
  ForwardBoardEvent(BoardHookTable, SelectedHook, BOARD_EVENT_SMM_BASE_CALLBACK, NULL, NULL);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegistrarCallbackA(VOID) {
  EFI_STATUS Status = kNoHookStatus;
  ForwardBoardEvent(BoardHookTable, SelectedHook, BOARD_EVENT_SMM_REGISTRAR_A, NULL, &Status);
  return Status;
}

EFI_STATUS EFIAPI RegistrarCallbackB(VOID) {
  EFI_STATUS Status = kNoHookStatus;
  ForwardBoardEvent(BoardHookTable, SelectedHook, BOARD_EVENT_SMM_REGISTRAR_B, NULL, &Status);
  return Status;
}
