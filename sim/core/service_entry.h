// Where an image calls the core's services. The cores fill every function slot an image can see
// (service tables, protocol interfaces, PPIs) with ServiceEntry(function): for host-built images
// that is the function itself; under emulation it is the function's entry on the emulator's stub
// page, so an image never sees, and can never call, a host address.
#ifndef BOARD_SIM_CORE_SERVICE_ENTRY_H_
#define BOARD_SIM_CORE_SERVICE_ENTRY_H_

#include <cstdint>
#include <type_traits>

namespace sim {

// The stub page of an emulator: one entry per host service, the same entry for the same function
// for the emulator's lifetime.
class TrapTable {
 public:
  virtual ~TrapTable() = default;
  virtual uint64_t EntryFor(const void* service) = 0;
};
void RegisterTrapTable(TrapTable* table);
void UnregisterTrapTable(TrapTable* table);
TrapTable* ActiveTrapTable();

template <typename Fn>
Fn ServiceEntry(Fn service) {
  static_assert(std::is_pointer_v<Fn>, "a function pointer (or an untyped table slot)");
  if (service == nullptr) return nullptr;
  TrapTable* table = ActiveTrapTable();
  if (table == nullptr) return service;
  return reinterpret_cast<Fn>(
      static_cast<uintptr_t>(table->EntryFor(reinterpret_cast<const void*>(service))));
}

}  // namespace sim

#endif  // BOARD_SIM_CORE_SERVICE_ENTRY_H_
