// HD Audio codec verb tables of this board and their hand-over to CodecVerbProtocol.
//
// The board has a codec at address 0 (0x10EC0662) and one at address 3 (0x80862805) whose three
// pins are digital outputs. Their pin configuration defaults (and the second one's subsystem id)
// are board facts the codecs cannot know; they are held below, one setting per row, and expanded
// into verbs at compile time.
#include "dxe_settings/board_dxe.h"
#include "dxe_settings/hda_verbs.h"

namespace {

constexpr UINT8 kCodec0 = 0;
constexpr UINT8 kCodec3 = 3;

// clang-format off
// Codec at address 0: configuration default of each pin.
constexpr HdaSetting kCodec0Settings[] = {
    PinConfigDefault(kCodec0, 0x14, 0x01014110),
    PinConfigDefault(kCodec0, 0x15, 0x411111F0),
    PinConfigDefault(kCodec0, 0x16, 0x411111F0),
    PinConfigDefault(kCodec0, 0x18, 0x01A19930),
    PinConfigDefault(kCodec0, 0x19, 0x411111F0),
    PinConfigDefault(kCodec0, 0x1A, 0x0181313F),
    PinConfigDefault(kCodec0, 0x1B, 0x411111F0),
    PinConfigDefault(kCodec0, 0x1C, 0x411111F0),
    PinConfigDefault(kCodec0, 0x1D, 0x40120601),
    PinConfigDefault(kCodec0, 0x1E, 0x99430120),
};

// Codec at address 3: subsystem id of its function group, then its three pins, each with port
// connectivity "no physical connection" until the codec protocol reports a jack on it.
constexpr HdaSetting kCodec3Settings[] = {
    SubsystemId(kCodec3, 0x01, 0x80862805),
    PinConfigDefault(kCodec3, 0x05, 0x58560010),
    PinConfigDefault(kCodec3, 0x06, 0x58560020),
    PinConfigDefault(kCodec3, 0x07, 0x58560030),
};
// clang-format on

constexpr UINTN kCodec0Rows = HdaRowCount(kCodec0Settings);
constexpr UINTN kCodec3Rows = HdaRowCount(kCodec3Settings);
constexpr HdaVerbList<kCodec0Rows> kCodec0Verbs = ExpandHdaSettings(kCodec0Settings);
constexpr HdaVerbList<kCodec3Rows> kCodec3Verbs = ExpandHdaSettings(kCodec3Settings);

static_assert(kCodec0Rows == 10 && kCodec0Verbs.kVerbs == 40, "codec 0: ten pins, 40 verbs");
static_assert(kCodec3Rows == 4 && kCodec3Verbs.kVerbs == 16, "codec 3: four rows, 16 verbs");
static_assert(HdaSettingsWellFormed(kCodec0Settings, kCodec0),
              "codec 0 rows: one codec, nodes in order");
static_assert(HdaSettingsWellFormed(kCodec3Settings, kCodec3),
              "codec 3 rows: one codec, nodes in order");
static_assert(kCodec0Settings[0].Node == 0x14 && kCodec0Settings[kCodec0Rows - 1].Node == 0x1E,
              "codec 0 pins run from node 0x14 to node 0x1E");
static_assert(kCodec0Verbs.Verbs[0] == 0x01471C10u, "first verb of the codec-0 list");
static_assert(kCodec0Verbs.Verbs[kCodec0Verbs.kVerbs - 1] == 0x01E71F99u,
              "last verb of the codec-0 list");
static_assert(kCodec3Verbs.Verbs[0] == 0x30172005u, "first verb of the codec-3 list");
static_assert(kCodec3Verbs.Verbs[kCodec3Verbs.kVerbs - 1] == 0x30771F58u,
              "last verb of the codec-3 list");

// Rows of the codec-3 list that the query's jack bits 4, 5 and 6 mark, in that order.
constexpr UINTN kCodec3JackRows[] = {1, 2, 3};
static_assert(kCodec3Settings[0].VerbBase == HDA_VERB_SET_SUBSYSTEM_ID,
              "the subsystem id row is never marked");
static_assert(kCodec3Settings[kCodec3JackRows[0]].Node == 0x05 &&
                  kCodec3Settings[kCodec3JackRows[1]].Node == 0x06 &&
                  kCodec3Settings[kCodec3JackRows[2]].Node == 0x07,
              "jack bits 4, 5, 6 mark the pins of nodes 0x05, 0x06, 0x07");

// The lists are writable: a jack mark made at one run stays for the life of the driver.
constinit HdaVerbList<kCodec0Rows> Codec0VerbList = kCodec0Verbs;
constinit HdaVerbList<kCodec3Rows> Codec3VerbList = kCodec3Verbs;

// The tables as handed over. The fields at offsets 12 to 20 carry the values the protocol provider
// expects for each codec.
constexpr CodecVerbTable kCodec0TableContent = {
    Codec0VerbList.Verbs, 0x10EC0662, 0x0000, 0x01, 0x0000, 0x000A, 0xFFFF, {}};
constexpr CodecVerbTable kCodec3TableContent = {
    Codec3VerbList.Verbs, 0x80862805, 0x0000, 0x00, 0x0004, 0x0000, 0xFFFF, {}};
static_assert(kCodec0TableContent.RowCountLow + kCodec0TableContent.RowCountHigh == kCodec0Rows,
              "codec-0 table row count");
static_assert(kCodec3TableContent.RowCountLow + kCodec3TableContent.RowCountHigh == kCodec3Rows,
              "codec-3 table row count");
constinit CodecVerbTable Codec0Table = kCodec0TableContent;
constinit CodecVerbTable Codec3Table = kCodec3TableContent;

}  // namespace

extern "C" EFI_STATUS ProgramCodecVerbTables(VOID) {
  CODEC_VERB_PROTOCOL* Codec = mCodecVerbProtocol;
  if (Codec == NULL) {
    return EFI_SUCCESS;
  }

  // Zeroed, so a provider that reports success without filling the flag word sends no codec-3 table
  // rather than acting on stack contents.
  UINT8 Query[CODEC_QUERY_SIZE] = {};
  EFI_STATUS Status = Codec->Request(Codec, CODEC_VERB_REQUEST_QUERY, Query);
  if (Status == EFI_SUCCESS) {
    const UINT8* FlagBytes = &Query[CODEC_QUERY_FLAGS_OFFSET];
    UINT32 Flags = (UINT32)FlagBytes[0] | ((UINT32)FlagBytes[1] << 8) |
                   ((UINT32)FlagBytes[2] << 16) | ((UINT32)FlagBytes[3] << 24);
    if ((Flags & CODEC_QUERY_SEND_CODEC3) != 0) {
      for (UINTN Jack = 0; Jack < HdaRowCount(kCodec3JackRows); Jack++) {
        if ((Flags & (CODEC_QUERY_JACK_NODE05 << Jack)) != 0) {
          UINTN Fourth = Codec3VerbList.VerbIndex(kCodec3JackRows[Jack], 3);
          Codec3VerbList.Verbs[Fourth] &= ~HDA_CONFIG_DEFAULT_NO_CONNECTION_VERB_BIT;
        }
      }
      Codec->Request(Codec, CODEC_VERB_REQUEST_SEND_TABLE, &Codec3Table);
    }
  }
  Codec->Request(Codec, CODEC_VERB_REQUEST_SEND_TABLE, &Codec0Table);
  return EFI_SUCCESS;
}
