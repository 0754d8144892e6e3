// The system configuration store: the key/value items the center distributes
// (PcsPkg_SysCfg), kept whole and looked up by key. Nothing is persisted; the
// store is refilled after every center login. The node's context holds the
// one store; a mutex guards it so that any thread may read a value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/pkg_config.h"

// Keys the node reads.
inline constexpr const char* kSysCfgTransUpgrade = "trans_upgrade";

class SysCfgStore {
 public:
  SysCfgStore() = default;
  SysCfgStore(const SysCfgStore&) = delete;
  SysCfgStore& operator=(const SysCfgStore&) = delete;

  // Applies a list from the center by its method: 1 stores the entries (taken
  // out of the packet; a first page, offset 0, first empties the store), 0
  // removes the keys it names (its entries are dropped), 9 empties the store
  // (its entries stay in the packet). Other methods change nothing.
  void ApplySysCfg(PcsPkg_SysCfg& pkg);

  // The value stored under `key`, or "" when there is none.
  std::string GetValue(const std::string& key) const;

  // The value under `key` read as an unsigned decimal number (leading digits;
  // saturates at the largest value); 0 when absent or not a number.
  uint32_t GetUnsigned(const std::string& key) const;

  // Number of stored items.
  size_t Size() const;

  // Empties the store; the items are destroyed outside the lock.
  void ClearSysCfg();

 private:
  using Items = std::map<std::string, std::unique_ptr<PkgSysCfg>>;

  void StoreEntries(PcsPkg_SysCfg& pkg);
  void RemoveEntries(PcsPkg_SysCfg& pkg);

  mutable std::mutex mu_;
  Items items_;
};
