// Two registration protocols of the platform through which hwmon_smm hands over a callback each. Of
// both interfaces only the first member, the registration operation, is used.
#ifndef BOARD_SMM_REGISTRAR_PROTOCOL_H_
#define BOARD_SMM_REGISTRAR_PROTOCOL_H_

#include "common/efi/efi_base.h"

// A registered callback takes nothing and returns a status the registrar may look at.
typedef EFI_STATUS(EFIAPI* REGISTRAR_CALLBACK)(VOID);

typedef struct _REGISTRAR_PROTOCOL REGISTRAR_PROTOCOL;

// Called with the interface itself, the callback and a variable that receives a registration
// handle.
typedef EFI_STATUS(EFIAPI* REGISTRAR_REGISTER)(REGISTRAR_PROTOCOL* This,
                                               REGISTRAR_CALLBACK Callback, EFI_HANDLE* Handle);

struct _REGISTRAR_PROTOCOL {
  REGISTRAR_REGISTER Register;
};

static_assert(offsetof(REGISTRAR_PROTOCOL, Register) == 0, "registration is the first member");

// BD88EC68-EBE4-4F7B-935A-4F666642E75F
static constexpr EFI_GUID gRegistrarProtocolAGuid = {
    0xBD88EC68, 0xEBE4, 0x4F7B, {0x93, 0x5A, 0x4F, 0x66, 0x66, 0x42, 0xE7, 0x5F}};
// 9C939BA6-1FCC-46F6-B4E1-102DBE186567
static constexpr EFI_GUID gRegistrarProtocolBGuid = {
    0x9C939BA6, 0x1FCC, 0x46F6, {0xB4, 0xE1, 0x10, 0x2D, 0xBE, 0x18, 0x65, 0x67}};

#endif  // BOARD_SMM_REGISTRAR_PROTOCOL_H_
