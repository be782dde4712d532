/*
 * Keeps a process-wide stack of registered trap tables; ServiceEntry asks only the one registered
 * last, and unregistering removes every copy of that pointer wherever it sits.
 */
#include "sim/core/service_entry.h"

#include <algorithm>
#include <vector>

namespace sim {
namespace {

std::vector<TrapTable*>& Tables() {
  static std::vector<TrapTable*> tables;
  return tables;
}

}  // namespace

void RegisterTrapTable(TrapTable* table) { Tables().push_back(table); }

void UnregisterTrapTable(TrapTable* table) {
  auto& tables = Tables();
  tables.erase(std::remove(tables.begin(), tables.end(), table), tables.end());
}

TrapTable* ActiveTrapTable() { return Tables().empty() ? nullptr : Tables().back(); }

}  // namespace sim
