/*
 * Answers connection calls without keeping any state, so repeated or unmatched calls succeed
 * alike.
 */
#include "Platform/CellularConnection.h"

namespace Platform {

bool CellularConnection::activate(const std::u16string&, std::u16string& accessPointName, Handle& handle) {
  accessPointName.clear();
  // Must not be 0, which means no handle.
  handle = 1;
  return true;
}

bool CellularConnection::deactivate(Handle) { return true; }

CellularConnection& CellularConnection::simulated() {
  // Constructed once, on first use, even with concurrent callers.
  static CellularConnection connection;
  return connection;
}

}  // namespace Platform
