// Provider of CodecVerbProtocol (3253A700-...). Request 0x80000004 answers the query from the
// scenario (status and the flag word at byte 8 of the 136-byte buffer); request 0x80000003 takes a
// CodecVerbTable and records its verbs, decoded, as the codec would receive them. Every request is
// recorded in order and traced. The provider is a host object: its interface lies in guest memory,
// Request finds the provider by the interface address, and reads the buffers and tables an image
// hands over only through the checked accessor.
//
// 64-bit only, like the driver that calls it: the 32-bit simulator library leaves it out.
#ifndef BOARD_SIM_PLATFORM_CODEC_VERB_PROVIDER_H_
#define BOARD_SIM_PLATFORM_CODEC_VERB_PROVIDER_H_

#include <array>
#include <cstdint>
#include <vector>

#include "dxe_settings/board_dxe_protocols.h"
#include "sim/core/guest_heap.h"
#include "sim/core/machine.h"

namespace sim {

struct CodecVerb {
  uint32_t raw = 0;
  uint8_t codec = 0;    // bits 31:28
  uint8_t node = 0;     // bits 27:20
  uint16_t verb = 0;    // bits 19:8
  uint8_t payload = 0;  // bits 7:0
};
CodecVerb DecodeCodecVerb(uint32_t raw);

struct CodecTableSent {
  std::array<uint8_t, sizeof(CodecVerbTable)> record{};  // the table as handed over
  uint32_t vendor_device_id = 0;
  uint32_t rows = 0;  // the two row-count fields added
  std::vector<CodecVerb> verbs;
  Time time = 0;
};

struct CodecRequest {
  uint32_t code = 0;
  uint64_t status = 0;                // 64-bit form
  std::vector<uint8_t> query_buffer;  // request 0x80000004: the buffer as it was handed over
};

class CodecVerbProvider {
 public:
  // Tables with more rows than this are refused (EFI_INVALID_PARAMETER) instead of read.
  static constexpr uint32_t kMaxRows = 256;

  CodecVerbProvider(Machine& machine, uint64_t query_status, uint32_t query_flags);
  ~CodecVerbProvider();
  CodecVerbProvider(const CodecVerbProvider&) = delete;
  CodecVerbProvider& operator=(const CodecVerbProvider&) = delete;

  void* interface() { return interface_.get(); }

  // The query's answer: its status (64-bit form) and, when that is not an error, the flag word.
  void SetQuery(uint64_t status, uint32_t flags) {
    query_status_ = status;
    query_flags_ = flags;
  }

  const std::vector<CodecRequest>& requests() const { return requests_; }
  const std::vector<CodecTableSent>& tables() const { return tables_; }

 private:
  static EFI_STATUS EFIAPI Request(CODEC_VERB_PROTOCOL* This, UINT32 RequestCode, VOID* Data);
  uint64_t Query(CodecRequest& request, VOID* data);
  uint64_t SendTable(VOID* data);

  Machine& machine_;
  GuestPtr<CODEC_VERB_PROTOCOL> interface_;
  uint64_t query_status_;
  uint32_t query_flags_;
  std::vector<CodecRequest> requests_;
  std::vector<CodecTableSent> tables_;
};

}  // namespace sim

#endif  // BOARD_SIM_PLATFORM_CODEC_VERB_PROVIDER_H_
