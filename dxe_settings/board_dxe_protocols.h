// The platform protocols board_dxe watches or calls, as this driver uses them. Their installers are
// other firmware modules; only the members used here are named, the rest of each interface is
// opaque.
#ifndef BOARD_DXE_SETTINGS_BOARD_DXE_PROTOCOLS_H_
#define BOARD_DXE_SETTINGS_BOARD_DXE_PROTOCOLS_H_

#include "common/efi/efi_base.h"
#include "dxe_settings/board_dxe_protocol_guids.h"

// -------------------------------------------------------------------------------------------------
// ConfigItemProtocol

typedef struct _CONFIG_ITEM_PROTOCOL CONFIG_ITEM_PROTOCOL;
typedef EFI_STATUS(EFIAPI* CONFIG_ITEM_READ)(CONFIG_ITEM_PROTOCOL* This, UINT32 ItemCode,
                                             VOID* Record);
typedef EFI_STATUS(EFIAPI* CONFIG_ITEM_WRITE)(CONFIG_ITEM_PROTOCOL* This, UINT32 ItemCode,
                                              VOID* Record);

// ReadItem and WriteItem are the ninth and tenth 64-bit members; the first eight are not used here.
struct _CONFIG_ITEM_PROTOCOL {
  VOID* Reserved[8];
  CONFIG_ITEM_READ ReadItem;
  CONFIG_ITEM_WRITE WriteItem;
};

// Item codes and the record sizes this driver provides for them.
#define CONFIG_ITEM_01010001 0x01010001u  // 32-bit word at byte 8, bits 1-3 edited
#define CONFIG_ITEM_08010002 0x08010002u  // byte 0, bits 0-6 edited
#define CONFIG_ITEM_09010001 0x09010001u  // bit 0 of byte 0, bytes 1 and 2
#define CONFIG_ITEM_09010101 0x09010101u  // write only: byte 0 position 0-3, byte 1 value
#define CONFIG_ITEM_01010001_SIZE 24u
#define CONFIG_ITEM_08010002_SIZE 8u
#define CONFIG_ITEM_09010001_SIZE 8u
#define CONFIG_ITEM_09010101_SIZE 2u
// The write-only record is passed in a zeroed buffer of a readable item's size, so a provider that
// takes more than its two bytes reads zeros.
#define CONFIG_ITEM_09010101_BUFFER_SIZE 8u

// -------------------------------------------------------------------------------------------------
// Setup action protocol: one function at an unaligned offset of its interface.

typedef struct _SETUP_ACTION_PROTOCOL SETUP_ACTION_PROTOCOL;
typedef EFI_STATUS(EFIAPI* SETUP_ACTION_CALL)(SETUP_ACTION_PROTOCOL* This, UINT8 Value,
                                              UINT64 Argument);

#pragma pack(push, 1)
struct _SETUP_ACTION_PROTOCOL {
  UINT8 Reserved[42];
  SETUP_ACTION_CALL Call;  // unaligned: read it with a byte copy
};
#pragma pack(pop)

#define SETUP_ACTION_VALUE 2u

// -------------------------------------------------------------------------------------------------
// CodecVerbProtocol

typedef struct _CODEC_VERB_PROTOCOL CODEC_VERB_PROTOCOL;
typedef EFI_STATUS(EFIAPI* CODEC_VERB_REQUEST)(CODEC_VERB_PROTOCOL* This, UINT32 RequestCode,
                                               VOID* Data);

struct _CODEC_VERB_PROTOCOL {
  CODEC_VERB_REQUEST Request;
};

// Request codes.
#define CODEC_VERB_REQUEST_SEND_TABLE 0x80000003u  // Data: a CodecVerbTable
#define CODEC_VERB_REQUEST_QUERY 0x80000004u       // Data: a CODEC_QUERY_SIZE-byte result buffer

#define CODEC_QUERY_SIZE 136u
#define CODEC_QUERY_FLAGS_OFFSET 8u  // unsigned 32-bit flag word
#define CODEC_QUERY_SEND_CODEC3 (1u << 3)
// Jack bits of the codec-3 pins, in node order 0x05, 0x06, 0x07.
#define CODEC_QUERY_JACK_NODE05 (1u << 4)
#define CODEC_QUERY_JACK_NODE06 (1u << 5)
#define CODEC_QUERY_JACK_NODE07 (1u << 6)

// A table handed over with CODEC_VERB_REQUEST_SEND_TABLE. The fields at offsets 12 to 20 are
// unaligned and belong to the protocol provider's definition; RowCountLow + RowCountHigh is the
// number of four-verb rows of the list.
#pragma pack(push, 1)
typedef struct {
  UINT32* Verbs;          // 64-bit address of the first verb
  UINT32 VendorDeviceId;  // vendor id in bits 31:16, device id in bits 15:0
  UINT16 Field12;
  UINT8 Field14;
  UINT16 RowCountLow;
  UINT16 RowCountHigh;
  UINT16 Field19;
  UINT8 Reserved[11];
} CodecVerbTable;
#pragma pack(pop)

// -------------------------------------------------------------------------------------------------
// Layout checks (64-bit interfaces)

static_assert(sizeof(VOID*) == 8, "these protocols are used by 64-bit code only");
static_assert(offsetof(CONFIG_ITEM_PROTOCOL, ReadItem) == 64, "ReadItem at byte 64");
static_assert(offsetof(CONFIG_ITEM_PROTOCOL, WriteItem) == 72, "WriteItem at byte 72");
static_assert(offsetof(SETUP_ACTION_PROTOCOL, Call) == 42, "setup action function at byte 42");
static_assert(sizeof(SETUP_ACTION_PROTOCOL) == 50, "setup action interface prefix");
static_assert(offsetof(CODEC_VERB_PROTOCOL, Request) == 0, "Request is the first member");
static_assert(sizeof(CodecVerbTable) == 32, "CodecVerbTable is 32 bytes");
static_assert(offsetof(CodecVerbTable, Verbs) == 0, "CodecVerbTable layout");
static_assert(offsetof(CodecVerbTable, VendorDeviceId) == 8, "CodecVerbTable layout");
static_assert(offsetof(CodecVerbTable, Field12) == 12, "CodecVerbTable layout");
static_assert(offsetof(CodecVerbTable, Field14) == 14, "CodecVerbTable layout");
static_assert(offsetof(CodecVerbTable, RowCountLow) == 15, "CodecVerbTable layout");
static_assert(offsetof(CodecVerbTable, RowCountHigh) == 17, "CodecVerbTable layout");
static_assert(offsetof(CodecVerbTable, Field19) == 19, "CodecVerbTable layout");
static_assert(offsetof(CodecVerbTable, Reserved) == 21, "CodecVerbTable layout");

#endif  // BOARD_DXE_SETTINGS_BOARD_DXE_PROTOCOLS_H_
