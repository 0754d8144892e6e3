// System configuration store: the set/remove/clear convention of the center's
// lists, lookups, and the numeric read of values.
#include "node/settings/syscfg_store.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Kv = std::map<std::string, std::string>;

// The entries follow the map's key order, since std::map sorts its keys: a Kv of
// {"d","4"},{"b","20"} yields entry b first and then d. Each value is copied as given, empty ones
// included.
PcsPkg_SysCfg MakeList(uint8_t method, uint16_t offset, const Kv& kv) {
  PcsPkg_SysCfg pkg;
  pkg.method = method;
  pkg.offset = offset;
  for (const auto& [k, v] : kv) {
    PkgSysCfg e;
    e.k = k;
    e.v = v;
    pkg.entries.push_back(e);
  }
  return pkg;
}

// Everything the store holds, read back through its public lookups.
Kv Contents(const SysCfgStore& store, const std::vector<std::string>& keys) {
  Kv out;
  for (const auto& k : keys) {
    std::string v = store.GetValue(k);
    // A key that reads back empty is left out, so an empty value and a missing key look the same
    // here. This is why no expected map in the cases below holds an empty value.
    if (!v.empty()) out[k] = v;
  }
  return out;
}

// One row of the parameterized test: the packet applied after the baseline a=1, b=2, c=3, and what
// the store and the packet must hold afterwards.
struct ApplyCase {
  const char* name;
  uint8_t method;
  uint16_t offset;
  Kv list;
  Kv expected;
  size_t entries_left;  // entries still in the packet afterwards
};

class SysCfgApply : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(SysCfgApply, ChangesStoreAsTheMethodSays) {
  const ApplyCase& c = GetParam();
  SysCfgStore store;
  // The baseline is a first page (offset 0) of set, so every case starts from exactly the keys a,
  // b and c.
  PcsPkg_SysCfg first = MakeList(kListSet, 0, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  store.ApplySysCfg(first);

  PcsPkg_SysCfg pkg = MakeList(c.method, c.offset, c.list);
  store.ApplySysCfg(pkg);

  // "d" is probed as well, so a key added by the second packet shows up in the comparison.
  EXPECT_EQ(Contents(store, {"a", "b", "c", "d"}), c.expected);
  // The size check proves the store holds no keys beyond the four probed ones.
  EXPECT_EQ(store.Size(), c.expected.size());
  // By the expected counts, set and remove leave the packet empty, while clear and an unknown
  // method (7) leave its one entry in place.
  EXPECT_EQ(pkg.entries.size(), c.entries_left);
}

// Offset 0 marks a first page, which replaces the whole store. Offset 3 in "LaterPageKeepsOthers"
// merges instead, so a and c survive next to b=20 and d=4. The last lambda names each instance
// after its case.
INSTANTIATE_TEST_SUITE_P(
    Lists, SysCfgApply,
    ::testing::Values(
        ApplyCase{"FirstPageReplacesAll", kListSet, 0, {{"b", "20"}, {"d", "4"}},
                  {{"b", "20"}, {"d", "4"}}, 0},
        ApplyCase{"LaterPageKeepsOthers", kListSet, 3, {{"b", "20"}, {"d", "4"}},
                  {{"a", "1"}, {"b", "20"}, {"c", "3"}, {"d", "4"}}, 0},
        ApplyCase{"RemoveNamedKeys", kListRemove, 0, {{"a", ""}, {"c", "x"}}, {{"b", "2"}}, 0},
        ApplyCase{"RemoveAbsentKeyChangesNothing", kListRemove, 0, {{"zz", "1"}},
                  {{"a", "1"}, {"b", "2"}, {"c", "3"}}, 0},
        ApplyCase{"ClearEmptiesAndLeavesEntries", kListClear, 0, {{"a", "9"}}, {}, 1},
        ApplyCase{"UnknownMethodChangesNothing", 7, 0, {{"a", "9"}},
                  {{"a", "1"}, {"b", "2"}, {"c", "3"}}, 1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SysCfgStore, MissingKeyReadsEmpty) {
  SysCfgStore store;
  EXPECT_EQ(store.GetValue("client_ver_custom"), "");
  PcsPkg_SysCfg pkg = MakeList(kListSet, 0, {{"x", "1"}});
  store.ApplySysCfg(pkg);
  EXPECT_EQ(store.GetValue("client_ver_custom"), "");
  EXPECT_EQ(store.GetValue("x"), "1");
}

TEST(SysCfgStore, DuplicateKeyInOneListKeepsTheLast) {
  SysCfgStore store;
  PcsPkg_SysCfg pkg;
  pkg.method = kListSet;
  // Two entries share key "k". The store ends with one key holding the later value.
  for (const char* v : {"first", "second"}) {
    PkgSysCfg e;
    e.k = "k";
    e.v = v;
    pkg.entries.push_back(e);
  }
  store.ApplySysCfg(pkg);
  EXPECT_EQ(store.GetValue("k"), "second");
  EXPECT_EQ(store.Size(), 1u);
}

TEST(SysCfgStore, UnsignedValues) {
  struct Case {
    const char* value;
    uint32_t expected;
  } cases[] = {{"42", 42}, {"abc", 0}, {"", 0}, {"12x", 12}, {"-3", 0},
               {"4294967295", 4294967295u}, {"99999999999", 4294967295u}};
  for (const Case& c : cases) {
    SysCfgStore store;
    PcsPkg_SysCfg pkg = MakeList(kListSet, 0, {{kSysCfgTransUpgrade, c.value}});
    store.ApplySysCfg(pkg);
    EXPECT_EQ(store.GetUnsigned(kSysCfgTransUpgrade), c.expected) << c.value;
  }
  // A store that never received the key also reads 0.
  SysCfgStore empty;
  EXPECT_EQ(empty.GetUnsigned(kSysCfgTransUpgrade), 0u);
}

TEST(SysCfgStore, ClearEmpties) {
  SysCfgStore store;
  PcsPkg_SysCfg pkg = MakeList(kListSet, 0, {{"a", "1"}, {"b", "2"}});
  store.ApplySysCfg(pkg);
  // ClearSysCfg drops everything that set put in, and afterwards lookups read empty.
  store.ClearSysCfg();
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_EQ(store.GetValue("a"), "");
}

}  // namespace
