// One ordered record of everything the firmware did to the simulated board: every hardware access and
// every firmware-service call, with the virtual time, the image that made it and whether it ran in SMM.
#ifndef BOARD_SIM_CORE_TRACE_H_
#define BOARD_SIM_CORE_TRACE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

using Time = uint64_t;  // virtual nanoseconds since power-on

enum class TraceKind : uint8_t {
  kPortRead,
  kPortWrite,
  kMemRead,
  kMemWrite,
  kMsrRead,
  kService,  // a firmware-service call: name, arguments, status
  kEvent,    // something the platform did (SMI raised, PPI installed, boot event signalled, ...)
};

const char* TraceKindName(TraceKind kind);

struct TraceEntry {
  TraceKind kind = TraceKind::kEvent;
  uint8_t width = 0;       // bytes, for hardware accesses
  bool in_smm = false;
  bool unclaimed = false;  // no model claims the port or address
  bool blocked = false;    // SMRAM access refused outside SMM
  uint16_t image = 0;      // index into Trace::images(); 0 is the platform itself
  uint64_t address = 0;    // port, physical address or MSR index
  uint64_t value = 0;
  uint64_t status = 0;     // service status
  Time time = 0;
  std::string name;        // service or event name
  std::string args;        // service arguments or event details

  bool IsAccess() const { return kind != TraceKind::kService && kind != TraceKind::kEvent; }
};

// Where the guest instruction that made an access lies, as an emulator names it.
struct CodeSite {
  std::string at;           // "board_dxe.efi+0x1234 (BoardDxeEntry+0x34)"
  std::string instruction;  // "in al, dx"
};

class Trace {
 public:
  Trace();

  void Append(TraceEntry entry) {
    count_++;
    if (entry.unclaimed || entry.blocked) CountStray(entry);
    if (tap_) {
      tap_(std::move(entry));
    } else {
      entries_.push_back(std::move(entry));
    }
  }
  const std::vector<TraceEntry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  void Clear() {
    entries_.clear();
    strays_ = 0;
    first_strays_.clear();
    count_ = 0;
  }
  // Entries appended or loaded since the last Clear, also those a tap did not keep: the index the
  // next entry has in the boot's whole trace.
  size_t count() const { return count_; }
  // Where appended entries go instead of the list (a file written as the boot runs); the tap keeps
  // what it wants in memory with Keep(). An empty function restores the list.
  void set_tap(std::function<void(TraceEntry&&)> tap) { tap_ = std::move(tap); }
  void Keep(TraceEntry entry) { entries_.push_back(std::move(entry)); }
  // The entries kept so far, leaving the list empty (the counts stay).
  std::vector<TraceEntry> TakeEntries() {
    std::vector<TraceEntry> taken;
    taken.swap(entries_);
    return taken;
  }
  // Accesses no model claimed or SMRAM protection refused, among all entries appended or loaded
  // since the last Clear (also those a tap did not keep).
  size_t stray_count() const { return strays_; }
  // The first kKeptStrays of them, kept whether the entries are or not (the report lists them),
  // each with the instruction that made it when the stray locator named one.
  static constexpr size_t kKeptStrays = 10;
  struct KeptStray {
    TraceEntry entry;
    CodeSite site;
  };
  const std::vector<KeptStray>& first_strays() const { return first_strays_; }
  // Asked, for each stray access an image made that is kept, where its instruction lies (the
  // emulator running the image knows; the trace entries carry no instruction address). Set by
  // `owner`, which alone clears it.
  void SetStrayLocator(const void* owner, std::function<CodeSite()> locator) {
    locator_owner_ = owner;
    stray_locator_ = std::move(locator);
  }
  void ClearStrayLocator(const void* owner) {
    if (locator_owner_ != owner) return;
    locator_owner_ = nullptr;
    stray_locator_ = nullptr;
  }
  // When disabled, Append is still called by the machine but nothing is kept (benchmarks).
  bool enabled() const { return enabled_; }
  void set_enabled(bool enabled) { enabled_ = enabled; }

  uint16_t InternImage(const std::string& name);
  const std::vector<std::string>& images() const { return images_; }
  const std::string& ImageName(uint16_t index) const { return images_.at(index); }

  // Entries matching a predicate, in order.
  std::vector<TraceEntry> Select(const std::function<bool(const TraceEntry&)>& match) const;
  // Hardware accesses to one port (reads and writes), in order.
  std::vector<TraceEntry> PortAccesses(uint16_t port) const;
  std::vector<TraceEntry> Services(const std::string& name) const;
  // Accesses that no model claimed, or that SMRAM protection refused.
  std::vector<TraceEntry> Strays() const;

  nlohmann::json EntryToJson(const TraceEntry& entry) const;
  nlohmann::json Save() const;
  void Load(const nlohmann::json& state);

 private:
  void CountStray(const TraceEntry& entry) {
    if (strays_++ >= kKeptStrays) return;
    CodeSite site;
    if (stray_locator_ && entry.image != 0) site = stray_locator_();
    first_strays_.push_back({entry, std::move(site)});
  }

  std::vector<TraceEntry> entries_;
  std::vector<KeptStray> first_strays_;
  const void* locator_owner_ = nullptr;
  std::function<CodeSite()> stray_locator_;
  std::vector<std::string> images_;
  bool enabled_ = true;
  size_t strays_ = 0;
  size_t count_ = 0;
  std::function<void(TraceEntry&&)> tap_;  // takes the entry over: no copy per entry
};

}  // namespace sim

#endif  // BOARD_SIM_CORE_TRACE_H_
