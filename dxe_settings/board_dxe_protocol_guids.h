// The GUIDs of the platform protocols board_dxe watches or calls. Apart from their interfaces
// (board_dxe_protocols.h, 64-bit only), so that code of either width can name the protocols.
#ifndef BOARD_DXE_SETTINGS_BOARD_DXE_PROTOCOL_GUIDS_H_
#define BOARD_DXE_SETTINGS_BOARD_DXE_PROTOCOL_GUIDS_H_

#include "common/efi/efi_base.h"

// Only its arrival matters (located once at entry, watched when absent).
static constexpr EFI_GUID gArrivalOnlyProtocolGuid = {
    0xA538A2B6, 0x5467, 0x4C29, {0xBF, 0x65, 0xF2, 0xC5, 0x8E, 0x3E, 0xB0, 0x6B}};

// Its arrival triggers the Setup-driven settings (mailbox bytes, RTC alarm, chipset register).
static constexpr EFI_GUID gSettingsTriggerProtocolGuid = {
    0xDB9A1E3D, 0x45CB, 0x4ABB, {0x85, 0x3B, 0xE5, 0x38, 0x7F, 0xDB, 0x2E, 0x2D}};

// Called with the value 2 when the user asked for it in Setup.
static constexpr EFI_GUID gSetupActionProtocolGuid = {
    0x0C76BA16, 0x8F2D, 0x4CC7, {0x87, 0xD1, 0xB4, 0x2B, 0x54, 0x36, 0xEC, 0x7D}};

// CodecVerbProtocol: programs HD Audio verb tables into the codecs.
static constexpr EFI_GUID gCodecVerbProtocolGuid = {
    0x3253A700, 0x8296, 0x4BF7, {0x8A, 0x5B, 0xC9, 0xEC, 0x0F, 0x22, 0xDD, 0x0C}};

// ConfigItemProtocol: settings items addressed by 32-bit codes, read and written as records.
static constexpr EFI_GUID gConfigItemProtocolGuid = {
    0x18D976F3, 0xF267, 0x43AE, {0xAF, 0x84, 0xDF, 0xF0, 0xB8, 0xA5, 0xA3, 0xF2}};

#endif  // BOARD_DXE_SETTINGS_BOARD_DXE_PROTOCOL_GUIDS_H_
