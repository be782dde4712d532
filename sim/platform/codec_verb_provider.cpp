#if defined(__x86_64__)

#include "sim/platform/codec_verb_provider.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace sim {

CodecVerb DecodeCodecVerb(uint32_t raw) {
  return CodecVerb{raw, static_cast<uint8_t>(raw >> 28), static_cast<uint8_t>((raw >> 20) & 0xFF),
                   static_cast<uint16_t>((raw >> 8) & 0xFFF), static_cast<uint8_t>(raw & 0xFF)};
}

CodecVerbProvider::CodecVerbProvider(Machine& machine, uint64_t query_status, uint32_t query_flags)
    : machine_(machine), query_status_(query_status), query_flags_(query_flags) {
  interface_.protocol.Request = Request;
  interface_.owner = this;
}

EFI_STATUS EFIAPI CodecVerbProvider::Request(CODEC_VERB_PROTOCOL* This, UINT32 RequestCode,
                                             VOID* Data) {
  static_assert(offsetof(Interface, protocol) == 0);
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  CodecVerbProvider& self = *reinterpret_cast<Interface*>(This)->owner;

  CodecRequest request;
  request.code = RequestCode;
  char args[48];
  std::snprintf(args, sizeof(args), "request=0x%08X", RequestCode);
  std::string details = args;

  uint64_t status;
  if (auto fault = self.machine_.faults().Check("CodecVerb.Request")) {
    status = *fault;
  } else if (Data == nullptr) {
    status = StatusTo64(EFI_INVALID_PARAMETER);
  } else if (RequestCode == CODEC_VERB_REQUEST_QUERY) {
    status = self.Query(request, Data);
    std::snprintf(args, sizeof(args), " flags=0x%08X", self.query_flags_);
    details += args;
  } else if (RequestCode == CODEC_VERB_REQUEST_SEND_TABLE) {
    status = self.SendTable(Data);
    if (status == 0) {
      const CodecTableSent& table = self.tables_.back();
      std::snprintf(args, sizeof(args), " codec=0x%08X rows=%u", table.vendor_device_id,
                    table.rows);
      details += args;
    }
  } else {
    status = StatusTo64(EFI_UNSUPPORTED);
  }
  request.status = status;
  self.machine_.TraceService("CodecVerb.Request", details, status);
  self.requests_.push_back(std::move(request));
  return static_cast<EFI_STATUS>(NativeStatus(status));
}

uint64_t CodecVerbProvider::Query(CodecRequest& request, VOID* data) {
  auto* buffer = static_cast<uint8_t*>(data);
  request.query_buffer.assign(buffer, buffer + CODEC_QUERY_SIZE);
  if (!EFI_ERROR(static_cast<EFI_STATUS>(NativeStatus(query_status_)))) {
    for (unsigned i = 0; i < 4; ++i) {
      buffer[CODEC_QUERY_FLAGS_OFFSET + i] = static_cast<uint8_t>(query_flags_ >> (8 * i));
    }
  }
  return query_status_;
}

uint64_t CodecVerbProvider::SendTable(VOID* data) {
  CodecTableSent sent;
  sent.time = machine_.now();
  std::memcpy(sent.record.data(), data, sent.record.size());
  CodecVerbTable table;
  std::memcpy(&table, data, sizeof(table));
  sent.vendor_device_id = table.VendorDeviceId;
  sent.rows = uint32_t{table.RowCountLow} + table.RowCountHigh;
  if (sent.rows > kMaxRows || (sent.rows != 0 && table.Verbs == nullptr)) {
    return StatusTo64(EFI_INVALID_PARAMETER);
  }
  for (uint32_t i = 0; i < sent.rows * 4; ++i) {
    uint32_t raw;
    std::memcpy(&raw, reinterpret_cast<const uint8_t*>(table.Verbs) + 4 * i, sizeof(raw));
    sent.verbs.push_back(DecodeCodecVerb(raw));
  }
  tables_.push_back(std::move(sent));
  return 0;
}

}  // namespace sim

#endif  // defined(__x86_64__)
