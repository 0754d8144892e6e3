// System configuration store: see syscfg_store.h.
#include "node/settings/syscfg_store.h"

#include <limits>
#include <utility>
#include <vector>

// A set list with offset 0 is a first page: emptying the store first drops keys the center no
// longer sends, while later pages only add to or overwrite what earlier pages stored.
void SysCfgStore::ApplySysCfg(PcsPkg_SysCfg& pkg) {
  switch (pkg.method) {
    case kListSet:
      if (pkg.offset == 0) ClearSysCfg();
      StoreEntries(pkg);
      break;
    case kListRemove:
      RemoveEntries(pkg);
      break;
    case kListClear:
      ClearSysCfg();
      break;
    default:
      break;
  }
}

// Each entry is moved out of the packet. try_emplace finds an existing key or makes an empty slot
// for it, so a key repeated within one packet keeps its last entry, and every displaced item waits
// in `replaced` until after the lock is released.
void SysCfgStore::StoreEntries(PcsPkg_SysCfg& pkg) {
  // Replaced items are destroyed after the lock is released.
  std::vector<std::unique_ptr<PkgSysCfg>> replaced;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (PkgSysCfg& e : pkg.entries) {
      auto item = std::make_unique<PkgSysCfg>(std::move(e));
      auto [it, inserted] = items_.try_emplace(item->k);
      if (!inserted) replaced.push_back(std::move(it->second));
      it->second = std::move(item);
    }
  }
  pkg.entries.clear();
}

// Keys that are not stored are skipped. Removed items are held in `removed` and destroyed only
// after the lock is released, when the function returns.
void SysCfgStore::RemoveEntries(PcsPkg_SysCfg& pkg) {
  std::vector<std::unique_ptr<PkgSysCfg>> removed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const PkgSysCfg& e : pkg.entries) {
      auto it = items_.find(e.k);
      if (it == items_.end()) continue;
      removed.push_back(std::move(it->second));
      items_.erase(it);
    }
  }
  pkg.entries.clear();
}

std::string SysCfgStore::GetValue(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = items_.find(key);
  return it == items_.end() ? std::string() : it->second->v;
}

// Reads digits until the first non-digit: "42abc" gives 42, while "", "-1" and " 7" give 0. The
// sum is kept in 64 bits and checked after each digit, so "5000000000" returns 4294967295 without
// overflowing.
uint32_t SysCfgStore::GetUnsigned(const std::string& key) const {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  uint64_t n = 0;
  for (char ch : GetValue(key)) {
    if (ch < '0' || ch > '9') break;
    n = n * 10 + static_cast<uint64_t>(ch - '0');
    if (n > kMax) return static_cast<uint32_t>(kMax);
  }
  return static_cast<uint32_t>(n);
}

size_t SysCfgStore::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

void SysCfgStore::ClearSysCfg() {
  // Swapping under the lock empties items_ at once, and `old` destroys the items at return,
  // outside the lock.
  Items old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old.swap(items_);
  }
}

