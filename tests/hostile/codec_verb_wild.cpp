// The codec-verb provider handed a verb table whose verb list is nowhere.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  CODEC_VERB_PROTOCOL* Codec = NULL;
  EFI_STATUS Status =
      SystemTable->BootServices->LocateProtocol(&gCodecVerbProtocolGuid, NULL, (VOID**)&Codec);
  if (EFI_ERROR(Status)) return EFI_LOAD_ERROR;  // the scenario must provide it
  CodecVerbTable Table = {};
  Table.Verbs = (UINT32*)WILD_POINTER;
  Table.VendorDeviceId = 0x10EC0888;
  Table.RowCountLow = 0x4000;
  return Codec->Request(Codec, CODEC_VERB_REQUEST_SEND_TABLE, &Table);
}
