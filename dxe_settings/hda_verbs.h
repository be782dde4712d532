// HD Audio verbs built at compile time from the settings they carry.
//
// A verb is the codec address in bits 31:28, the node id in bits 27:20, the 12-bit verb id in bits
// 19:8 and the payload in bits 7:0. A 32-bit setting (a pin's configuration default, a function
// group's subsystem id) is written as four verbs with consecutive ids, one byte each, least
// significant byte first. A verb list is written as one setting per row and expanded here, so no
// verb is counted or composed by hand.
#ifndef BOARD_DXE_SETTINGS_HDA_VERBS_H_
#define BOARD_DXE_SETTINGS_HDA_VERBS_H_

#include "common/efi/efi_base.h"

#define HDA_VERB_SET_CONFIG_DEFAULT 0x71Cu  // 0x71C-0x71F: configuration default bytes 0-3
#define HDA_VERB_SET_SUBSYSTEM_ID 0x720u    // 0x720-0x723: subsystem id bytes 0-3
#define HDA_VERBS_PER_SETTING 4u

// Port connectivity, bits 31:30 of a configuration default: 01b is "no physical connection", 00b a
// jack. Bit 30 is bit 6 of the setting's fourth verb.
#define HDA_CONFIG_DEFAULT_NO_CONNECTION_VERB_BIT 0x40u

struct HdaSetting {
  UINT8 Codec;      // HD Audio codec address, 0-15
  UINT8 Node;       // node id
  UINT16 VerbBase;  // first of the four verb ids
  UINT32 Value;
};

constexpr HdaSetting PinConfigDefault(UINT8 Codec, UINT8 Node, UINT32 Value) {
  return HdaSetting{Codec, Node, HDA_VERB_SET_CONFIG_DEFAULT, Value};
}

constexpr HdaSetting SubsystemId(UINT8 Codec, UINT8 Node, UINT32 Value) {
  return HdaSetting{Codec, Node, HDA_VERB_SET_SUBSYSTEM_ID, Value};
}

constexpr UINT32 HdaVerb(UINT8 Codec, UINT8 Node, UINT16 VerbId, UINT8 Payload) {
  return ((UINT32)Codec << 28) | ((UINT32)Node << 20) | ((UINT32)(VerbId & 0xFFFu) << 8) | Payload;
}

template <typename T, UINTN N>
constexpr UINTN HdaRowCount(const T (&)[N]) {
  return N;
}

// Rows settings, expanded: four verbs per row, in row order.
template <UINTN Rows>
struct HdaVerbList {
  UINT32 Verbs[Rows * HDA_VERBS_PER_SETTING];

  static constexpr UINTN kRows = Rows;
  static constexpr UINTN kVerbs = Rows * HDA_VERBS_PER_SETTING;
  // Index of the k-th verb (0-3) of a row.
  static constexpr UINTN VerbIndex(UINTN Row, UINTN K) { return Row * HDA_VERBS_PER_SETTING + K; }
};

template <UINTN Rows>
constexpr HdaVerbList<Rows> ExpandHdaSettings(const HdaSetting (&Settings)[Rows]) {
  HdaVerbList<Rows> List{};
  for (UINTN Row = 0; Row < Rows; Row++) {
    const HdaSetting& Setting = Settings[Row];
    for (UINTN K = 0; K < HDA_VERBS_PER_SETTING; K++) {
      List.Verbs[List.VerbIndex(Row, K)] =
          HdaVerb(Setting.Codec, Setting.Node, (UINT16)(Setting.VerbBase + K),
                  (UINT8)(Setting.Value >> (8 * K)));
    }
  }
  return List;
}

// Checks for a codec's list: every row addresses that codec, and node ids strictly increase (a
// swapped or repeated row fails).
template <UINTN Rows>
constexpr bool HdaSettingsWellFormed(const HdaSetting (&Settings)[Rows], UINT8 Codec) {
  for (UINTN Row = 0; Row < Rows; Row++) {
    if (Settings[Row].Codec != Codec || Settings[Row].Codec > 0xF) {
      return false;
    }
    if (Row > 0 && Settings[Row].Node <= Settings[Row - 1].Node) {
      return false;
    }
  }
  return true;
}

#endif  // BOARD_DXE_SETTINGS_HDA_VERBS_H_
