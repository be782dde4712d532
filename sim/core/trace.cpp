/*
 * Implements Trace's lookups and its JSON forms. Image names are interned to small indices that
 * entries carry, the query helpers filter the kept entries in order through Select, and Save and
 * Load round-trip the image list and entries as positional arrays. Load rebuilds the stray counts
 * by passing each loaded stray through CountStray, so whatever stray locator is set at that moment
 * is asked for its site, and sets count_ to the number loaded.
 */
#include "sim/core/trace.h"

#include <cstdio>

namespace sim {

const char* TraceKindName(TraceKind kind) {
  switch (kind) {
    case TraceKind::kPortRead: return "io_read";
    case TraceKind::kPortWrite: return "io_write";
    case TraceKind::kMemRead: return "mem_read";
    case TraceKind::kMemWrite: return "mem_write";
    case TraceKind::kMsrRead: return "msr_read";
    case TraceKind::kService: return "service";
    case TraceKind::kEvent: return "event";
  }
  return "?";
}

Trace::Trace() = default;

// Linear search, so a repeated name gets its first index back; the index is narrowed to uint16_t
// to fit TraceEntry::image.
uint16_t Trace::InternImage(const std::string& name) {
  for (size_t i = 0; i < images_.size(); i++) {
    if (images_[i] == name) return static_cast<uint16_t>(i);
  }
  images_.push_back(name);
  return static_cast<uint16_t>(images_.size() - 1);
}

std::vector<TraceEntry> Trace::Select(const std::function<bool(const TraceEntry&)>& match) const {
  std::vector<TraceEntry> out;
  for (const auto& entry : entries_) {
    if (match(entry)) out.push_back(entry);
  }
  return out;
}

std::vector<TraceEntry> Trace::PortAccesses(uint16_t port) const {
  return Select([port](const TraceEntry& e) {
    return (e.kind == TraceKind::kPortRead || e.kind == TraceKind::kPortWrite) && e.address == port;
  });
}

std::vector<TraceEntry> Trace::Services(const std::string& name) const {
  return Select([&name](const TraceEntry& e) { return e.kind == TraceKind::kService && e.name == name; });
}

std::vector<TraceEntry> Trace::Strays() const {
  return Select([](const TraceEntry& e) { return e.unclaimed || e.blocked; });
}

nlohmann::json Trace::EntryToJson(const TraceEntry& e) const {
  nlohmann::json j;
  j["t_ns"] = e.time;
  j["kind"] = TraceKindName(e.kind);
  j["image"] = ImageName(e.image);
  if (e.in_smm) j["smm"] = true;
  // Accesses show address and value in hex and width in bits (2 bytes gives 16); services and
  // events show name, args only when nonempty and, for services, status in hex.
  if (e.IsAccess()) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(e.address));
    j["address"] = text;
    j["width"] = e.width * 8;
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(e.value));
    j["value"] = text;
    if (e.unclaimed) j["unclaimed"] = true;
    if (e.blocked) j["blocked"] = true;
  } else {
    j["name"] = e.name;
    if (!e.args.empty()) j["args"] = e.args;
    if (e.kind == TraceKind::kService) {
      char text[32];
      std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(e.status));
      j["status"] = text;
    }
  }
  return j;
}

nlohmann::json Trace::Save() const {
  nlohmann::json state;
  state["images"] = images_;
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& e : entries_) {
    // Positional array: this order must match the indices Load reads, 0 for kind through 11 for
    // args.
    entries.push_back({static_cast<int>(e.kind), e.width, e.in_smm, e.unclaimed, e.blocked, e.image,
                       e.address, e.value, e.status, e.time, e.name, e.args});
  }
  state["entries"] = std::move(entries);
  return state;
}

void Trace::Load(const nlohmann::json& state) {
  // at() throws on a missing key; the loaded images and entries replace the current ones rather
  // than adding to them.
  images_ = state.at("images").get<std::vector<std::string>>();
  entries_.clear();
  strays_ = 0;
  first_strays_.clear();
  for (const auto& a : state.at("entries")) {
    TraceEntry e;
    e.kind = static_cast<TraceKind>(a[0].get<int>());
    e.width = a[1].get<uint8_t>();
    e.in_smm = a[2].get<bool>();
    e.unclaimed = a[3].get<bool>();
    e.blocked = a[4].get<bool>();
    e.image = a[5].get<uint16_t>();
    e.address = a[6].get<uint64_t>();
    e.value = a[7].get<uint64_t>();
    e.status = a[8].get<uint64_t>();
    e.time = a[9].get<Time>();
    e.name = a[10].get<std::string>();
    e.args = a[11].get<std::string>();
    // Load fills entries_ directly, bypassing Append, so a set tap never sees these entries.
    if (e.unclaimed || e.blocked) CountStray(e);
    entries_.push_back(std::move(e));
  }
  count_ = entries_.size();
}

}  // namespace sim
