// Entry point, board detection, the board hook and the SMBus arrival notification.
#include "pei/board_pei.h"

#include "common/hw.h"
#include "common/platform.h"
#include "common/setup_record.h"

// The board recognises itself by the processor's platform id and the host bridge's device id.
#define BOARD_PLATFORM_ID 1u
#define PLATFORM_ID_SHIFT 50u
#define PLATFORM_ID_MASK 0x7u
#define HOST_BRIDGE_ID_LOW_FIRST 0x00u   // low byte of the device id on the first read
#define HOST_BRIDGE_ID_LOW_SECOND 0x08u  // low byte accepted on the second read

extern "C" {

const BoardHook BoardHookTable[] = {BoardPeiHook, NULL};

// Hooks in BoardHookTable before its terminator.
#define BOARD_HOOK_COUNT ((UINT32)(sizeof(BoardHookTable) / sizeof(BoardHookTable[0]) - 1))

const EFI_PEI_NOTIFY_DESCRIPTOR SmbusNotifyDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &gEfiPeiSmbusPpiGuid, SmbusArrivalNotify};

static BOOLEAN IsThisBoard(VOID) {
  UINT64 PlatformIdMsr = ReadMsr(MSR_IA32_PLATFORM_ID);
  UINT32 PlatformId = (UINT32)ShiftRight64(PlatformIdMsr, PLATFORM_ID_SHIFT) & PLATFORM_ID_MASK;
  if (PlatformId != BOARD_PLATFORM_ID) {
    return FALSE;
  }
  if ((MemRead16(PCIE_HOST_BRIDGE_DEVICE_ID) & 0xFF) == HOST_BRIDGE_ID_LOW_FIRST) {
    return TRUE;
  }
  return (MemRead16(PCIE_HOST_BRIDGE_DEVICE_ID) & 0xFF) == HOST_BRIDGE_ID_LOW_SECOND;
}

EFI_STATUS DetectBoard(CONST EFI_PEI_SERVICES** PeiServices, BoardInfoPpi* BoardInfo) {
  if (!IsThisBoard()) {
    return EFI_UNSUPPORTED;
  }

  // Zeroed first: a "Setup" shorter than the record fills only the front, and the tail must read as
  // zero settings rather than whatever the stack held.
  UINT8 Setup[SETUP_RECORD_SIZE] = {0};
  BOOLEAN SetupAvailable = FALSE;
  EFI_PEI_READ_ONLY_VARIABLE_PPI* Variables = NULL;
  EFI_STATUS Status =
      (*PeiServices)
          ->LocatePpi(PeiServices, &gEfiPeiReadOnlyVariablePpiGuid, 0, NULL, (VOID**)&Variables);
  if (!EFI_ERROR(Status) && Variables != NULL) {
    UINTN DataSize = SETUP_RECORD_SIZE;
    Status = Variables->GetVariable(PeiServices, SETUP_VARIABLE_NAME, &gSetupVariableGuid, NULL,
                                    &DataSize, Setup);
    SetupAvailable = !EFI_ERROR(Status);
  }

  BuildPlatformPolicyHob(PeiServices, Setup, SetupAvailable);
  BuildChipsetPolicyHob(PeiServices, Setup, SetupAvailable);
  BuildTaggedPolicyHob(PeiServices, Setup, SetupAvailable);

  if (BoardInfo != NULL) {
    BoardInfo->Flags |= BOARD_INFO_SMBUS_INIT_REQUESTED;
    if (SetupAvailable) {
      BoardInfo->MonitorLevelSet = Setup[SETUP_MONITOR_LEVEL_SET];
      BoardInfo->MonitorTempMargin = Setup[SETUP_MONITOR_TEMP_MARGIN];
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS BoardPeiHook(VOID* Context, UINT32 EventCode, VOID* EventData) {
  CONST EFI_PEI_SERVICES** PeiServices = (CONST EFI_PEI_SERVICES**)Context;
  if (EventCode == BOARD_EVENT_PEI_DETECT) {
    return DetectBoard(PeiServices, (BoardInfoPpi*)EventData);
  }
  if (EventCode == BOARD_EVENT_PEI_SMBUS_READY) {
    // The notification always hands over the installed record; without one there is nothing to
    // program from.
    if (EventData == NULL) {
      return EFI_INVALID_PARAMETER;
    }
    const BoardInfoPpi* BoardInfo = (const BoardInfoPpi*)EventData;
    if ((BoardInfo->Flags & BOARD_INFO_SMBUS_INIT_REQUESTED) != 0) {
      ProgramClockGenerator(PeiServices);
    }
    ProgramHwMonitor(PeiServices, BoardInfo->MonitorLevelSet, BoardInfo->MonitorTempMargin);
    return ProgramAuxSmbusDevice(PeiServices);
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BoardPeiEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                CONST EFI_PEI_SERVICES** PeiServices) {
  BoardInfoPpi Record;
  (*PeiServices)->SetMem(&Record, sizeof(Record), 0);

  UINT32 Selected =
      SelectBoardHook(BoardHookTable, (VOID*)PeiServices, BOARD_EVENT_PEI_DETECT, &Record);
  if (Selected != BOARD_HOOK_NONE) {
    BoardInfoPpi* Installed = NULL;
    EFI_PEI_PPI_DESCRIPTOR* Descriptor = NULL;
    if (!EFI_ERROR(
            (*PeiServices)->AllocatePool(PeiServices, sizeof(BoardInfoPpi), (VOID**)&Installed))) {
      *Installed = Record;
      Installed->HookIndex = Selected;
      if (!EFI_ERROR((*PeiServices)
                         ->AllocatePool(PeiServices, sizeof(EFI_PEI_PPI_DESCRIPTOR),
                                        (VOID**)&Descriptor))) {
        Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
        Descriptor->Guid = &gBoardInfoPpiGuid;
        Descriptor->Ppi = Installed;
        (*PeiServices)->InstallPpi(PeiServices, Descriptor);
      }
    }
  }

  (*PeiServices)->NotifyPpi(PeiServices, &SmbusNotifyDescriptor);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmbusArrivalNotify(CONST EFI_PEI_SERVICES** PeiServices,
                                     EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, VOID* Ppi) {
  BoardInfoPpi* BoardInfo = NULL;
  EFI_STATUS Status =
      (*PeiServices)->LocatePpi(PeiServices, &gBoardInfoPpiGuid, 0, NULL, (VOID**)&BoardInfo);
  if (EFI_ERROR(Status) || BoardInfo == NULL) {
    return EFI_PROTOCOL_ERROR;
  }
  if ((BoardInfo->Flags & BOARD_INFO_SMBUS_INIT_REQUESTED) != 0) {
    // Only the entry point installs the record, so the index names a hook; a record from anywhere
    // else with an index past the table is refused rather than followed.
    if (BoardInfo->HookIndex >= BOARD_HOOK_COUNT) {
      return EFI_PROTOCOL_ERROR;
    }
    BoardHookTable[BoardInfo->HookIndex]((VOID*)PeiServices, BOARD_EVENT_PEI_SMBUS_READY,
                                         BoardInfo);
  }
  return EFI_SUCCESS;
}

}  // extern "C"
