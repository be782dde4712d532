/*
 * Simulates the codec verb protocol for 64-bit images. Its interface lies in guest memory, and the
 * static Request entry finds its provider through a process-wide registry keyed by the interface
 * address. Request applies the fault hook, then either answers a query with the configured status
 * or records a table's verbs in decoded form. Each request that finds a provider is traced and
 * appended to requests_ in call order, whether it succeeds or not.
 */
#if defined(__x86_64__)

#include "sim/platform/codec_verb_provider.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/core/guest_memory.h"
#include "sim/core/service_entry.h"

namespace sim {
namespace {

// A function-local static, shared by every provider in the process and built on first use.
InterfaceOwners& Owners() {
  static InterfaceOwners owners;
  return owners;
}

}  // namespace

CodecVerb DecodeCodecVerb(uint32_t raw) {
  // For example, 0x1234ABCD gives codec 0x1, node 0x23, verb 0x4AB and payload 0xCD.
  return CodecVerb{raw, static_cast<uint8_t>(raw >> 28), static_cast<uint8_t>((raw >> 20) & 0xFF),
                   static_cast<uint16_t>((raw >> 8) & 0xFFF), static_cast<uint8_t>(raw & 0xFF)};
}

CodecVerbProvider::CodecVerbProvider(Machine& machine, uint64_t query_status, uint32_t query_flags)
    : machine_(machine),
      interface_(MakeGuest<CODEC_VERB_PROTOCOL>()),
      query_status_(query_status),
      query_flags_(query_flags) {
  interface_->Request = ServiceEntry(&Request);
  // Registering ties the interface address to this provider until the destructor removes it, so
  // Request reaches this object.
  Owners().Add(interface_.get(), this);
}

CodecVerbProvider::~CodecVerbProvider() { Owners().Remove(interface_.get()); }

EFI_STATUS EFIAPI CodecVerbProvider::Request(CODEC_VERB_PROTOCOL* This, UINT32 RequestCode,
                                             VOID* Data) {
  CodecVerbProvider* owner = Owners().Find<CodecVerbProvider>(This);
  // A call on an interface with no registered provider returns EFI_INVALID_PARAMETER and is
  // neither traced nor recorded.
  if (owner == nullptr) return EFI_INVALID_PARAMETER;
  CodecVerbProvider& self = *owner;

  CodecRequest request;
  request.code = RequestCode;
  char args[48];
  std::snprintf(args, sizeof(args), "request=0x%08X", RequestCode);
  std::string details = args;

  uint64_t status;
  // A scripted fault takes precedence over every other check, including the one for null Data.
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
    // Only an accepted table is appended, so tables_.back() is the one just read.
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
  request.query_buffer.resize(CODEC_QUERY_SIZE);
  guest::Read(data, request.query_buffer.data(), CODEC_QUERY_SIZE, "CodecVerb.Request query buffer");
  if (!EFI_ERROR(static_cast<EFI_STATUS>(NativeStatus(query_status_)))) {
    uint8_t flags[4];
    // The flag word is written little-endian, byte by byte, whatever the host's byte order.
    for (unsigned i = 0; i < 4; ++i) flags[i] = static_cast<uint8_t>(query_flags_ >> (8 * i));
    guest::Write(static_cast<uint8_t*>(data) + CODEC_QUERY_FLAGS_OFFSET, flags, sizeof(flags),
                 "CodecVerb.Request query buffer");
  }
  return query_status_;
}

uint64_t CodecVerbProvider::SendTable(VOID* data) {
  CodecTableSent sent;
  sent.time = machine_.now();
  guest::Read(data, sent.record.data(), sent.record.size(), "CodecVerb.Request table");
  CodecVerbTable table;
  std::memcpy(&table, sent.record.data(), sizeof(table));
  sent.vendor_device_id = table.VendorDeviceId;
  // The two count fields are added: low 3 plus high 2 gives 5 rows. A total above 256 is refused
  // before any verb is read.
  sent.rows = uint32_t{table.RowCountLow} + table.RowCountHigh;
  if (sent.rows > kMaxRows || (sent.rows != 0 && table.Verbs == nullptr)) {
    return StatusTo64(EFI_INVALID_PARAMETER);
  }
  // Four verbs a row, read whole before any is decoded.
  std::vector<uint32_t> raw(size_t{sent.rows} * 4);
  guest::Read(table.Verbs, raw.data(), raw.size() * sizeof(uint32_t), "CodecVerb.Request verbs");
  for (uint32_t verb : raw) sent.verbs.push_back(DecodeCodecVerb(verb));
  tables_.push_back(std::move(sent));
  return 0;
}

}  // namespace sim

#endif  // defined(__x86_64__)
