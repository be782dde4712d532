// The config-item provider asked to read an item into a record nothing maps.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  CONFIG_ITEM_PROTOCOL* Items = NULL;
  EFI_STATUS Status =
      SystemTable->BootServices->LocateProtocol(&gConfigItemProtocolGuid, NULL, (VOID**)&Items);
  if (EFI_ERROR(Status)) return EFI_LOAD_ERROR;  // the scenario must provide it
  return Items->ReadItem(Items, CONFIG_ITEM_01010001, WILD_POINTER);
}
