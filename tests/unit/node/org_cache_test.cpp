// Organisation cache and server list: the set/remove/clear convention of the
// center's lists, the fetch requests for the organisation data files, member
// changes, and the keeper lookup.
#include "node/socket/org_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "node/file/file_store.h"
#include "oxlib/fs.h"
#include "oxlib/text.h"

namespace {

// Each key is one letter repeated kGuidChars times, so a letter names a distinct key.
OxGuid Key(char c) {
  OxGuid g;
  GuidFromText(g, std::string(kGuidChars, c));
  return g;
}

PkgOrg Org(char c, uint64_t cfg_t = 0) {
  PkgOrg o;
  o.guid = Key(c);
  o.cfg_t = cfg_t;
  return o;
}

// The cache's contents as key letter -> cfg_t.
std::map<char, uint64_t> Contents(const OrgCache& cache) {
  std::map<char, uint64_t> out;
  for (char c : std::string("ABCDZ")) {
    if (const OrgRecord* r = cache.Find(Key(c))) out[c] = r->cfg_t;
  }
  return out;
}

struct OrgListCase {
  const char* name;
  uint8_t method;
  uint16_t offset;
  std::vector<PkgOrg> list;
  std::map<char, uint64_t> expected;
};

class OrgListApply : public ::testing::TestWithParam<OrgListCase> {};

TEST_P(OrgListApply, ChangesCacheAsTheMethodSays) {
  const OrgListCase& c = GetParam();
  OrgCache cache;
  PcsPkg_OrgList first;
  // Loaded with the list's default method and offset; the cases below show that this leaves
  // exactly A and B, each with cfg_t 1.
  first.orgs = {Org('A', 1), Org('B', 1)};
  cache.ApplyOrgList(first);
  // ApplyOrgList moves the records out of the list.
  EXPECT_TRUE(first.orgs.empty());

  PcsPkg_OrgList list;
  list.method = c.method;
  list.offset = c.offset;
  list.orgs = c.list;
  cache.ApplyOrgList(list);
  EXPECT_EQ(Contents(cache), c.expected);
  EXPECT_EQ(cache.Size(), c.expected.size());
  EXPECT_TRUE(list.orgs.empty()) << "the list's records are consumed";
}

// Set at offset 0 replaces the whole cache; set at a later offset adds only absent keys and leaves
// existing ones untouched (B keeps 1); remove ignores keys it does not know (Z); clear ignores its
// list; an unknown method changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Lists, OrgListApply,
    ::testing::Values(
        OrgListCase{"FirstPageReplaces", kListSet, 0, {Org('B', 2), Org('C', 2)}, {{'B', 2}, {'C', 2}}},
        OrgListCase{"LaterPageAddsNewKeysOnly", kListSet, 5, {Org('B', 2), Org('C', 2)},
                    {{'A', 1}, {'B', 1}, {'C', 2}}},
        OrgListCase{"RemoveListed", kListRemove, 0, {Org('A'), Org('Z')}, {{'B', 1}}},
        OrgListCase{"ClearAll", kListClear, 0, {Org('A')}, {}},
        OrgListCase{"UnknownMethod", 3, 0, {Org('C')}, {{'A', 1}, {'B', 1}}}),
    [](const auto& p) { return std::string(p.param.name); });

// A data root of its own with the "org/" store set; removed afterwards.
class OrgFetch : public ::testing::Test {
 protected:
  // Only the org store has a path. The requester counts every offer, and only while accept_ holds
  // does it keep the request and the path its answer goes to.
  void SetUp() override {
    char tmpl[] = "/tmp/imnode_orgcache_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = ToWide(tmpl);
    StorePaths paths;
    paths.paths[static_cast<int>(Store::kOrg)] = root_ + L"/org/";
    ASSERT_TRUE(MakeDir(root_ + L"/org"));
    stores_ = StoreLayout(paths);
    cache_.SetStores(&stores_);
    cache_.SetRequester([this](std::unique_ptr<PcsPkg_TransFile> req, std::wstring path) {
      ++offered_;
      if (!accept_) return false;
      taken_.push_back(std::move(req));
      paths_.push_back(std::move(path));
      return true;
    });
  }
  void TearDown() override { EmptyDir(root_, true); }

  void Load(std::vector<PkgOrg> orgs) {
    PcsPkg_OrgList list;
    list.orgs = std::move(orgs);
    cache_.ApplyOrgList(list);
  }

  std::wstring root_;
  StoreLayout stores_;
  OrgCache cache_;
  std::vector<std::unique_ptr<PcsPkg_TransFile>> taken_;
  std::vector<std::wstring> paths_;  // where each taken request's answer goes
  int offered_ = 0;
  bool accept_ = true;
};

// Eight is four kinds (cfg, member, dept, staff) times two forms (.dat, .json), each named
// kind_stamp; a stamp of 0, as dept_t is here, still gets its two requests.
TEST_F(OrgFetch, EightRequestsPerOrganisation) {
  PkgOrg org = Org('E');
  org.cfg_t = 3;
  org.member_t = 7;
  org.dept_t = 0;
  org.staff_t = 2;
  Load({org});

  EXPECT_EQ(cache_.FetchOrgFiles(), 8);
  const std::wstring dir = root_ + L"/org/" + std::wstring(kGuidChars, L'E') + L"/";
  // The socket side only names the paths: the file service makes the
  // directory when an answer arrives.
  EXPECT_FALSE(DirExists(dir));
  const std::vector<std::wstring> expected = {
      L"cfg_3.dat",  L"cfg_3.json",  L"member_7.dat", L"member_7.json",
      L"dept_0.dat", L"dept_0.json", L"staff_2.dat",  L"staff_2.json"};
  ASSERT_EQ(taken_.size(), expected.size());
  std::set<std::string> ids;
  for (size_t i = 0; i < taken_.size(); ++i) {
    const PcsPkg_TransFile& t = *taken_[i];
    // Requests alternate desktop then mobile, which matches the .dat then .json order of the
    // expected names.
    const bool desktop = i % 2 == 0;
    SCOPED_TRACE(ToNarrow(expected[i]));
    EXPECT_EQ(paths_[i], dir + expected[i]);
    EXPECT_EQ(t.tMethod, kTransFetch);
    EXPECT_EQ(t.tType, kTransTypeOrg);
    EXPECT_EQ(t.tParam, std::string(kGuidChars, 'E'));
    EXPECT_EQ((t.h.mark & kMarkFromDesktop) != 0, desktop);
    EXPECT_EQ((t.h.mark & kMarkFromMobile) != 0, !desktop);
    ids.insert(GuidToText(t.tId));
  }
  EXPECT_EQ(ids.size(), taken_.size()) << "every request has its own transfer id";
}

TEST_F(OrgFetch, RefusedRequestsAreDiscarded) {
  Load({Org('A'), Org('B')});
  accept_ = false;
  // Two organisations give 16 offers, but the returned count includes only the accepted ones, so
  // it is 0.
  EXPECT_EQ(cache_.FetchOrgFiles(), 0);
  EXPECT_EQ(offered_, 16);
}

TEST_F(OrgFetch, KeyThatLeavesTheStoreIsSkipped) {
  PkgOrg bad;
  // The text is exactly kGuidChars long, so it makes a valid key that holds "../"; that
  // organisation gets no requests at all, while C still gets its 8.
  std::string text = "../../../../../tmp/imnode_escape";
  ASSERT_EQ(text.size(), kGuidChars);
  GuidFromText(bad.guid, text);
  Load({bad, Org('C')});
  EXPECT_EQ(cache_.FetchOrgFiles(), 8);
  for (const auto& t : taken_) EXPECT_EQ(t->tParam, std::string(kGuidChars, 'C'));
  EXPECT_FALSE(DirExists(L"/tmp/imnode_escape"));
}

TEST(OrgCacheNames, StampIsWrittenSigned) {
  PkgOrg org;
  org.cfg_t = 3;
  // The file kinds at index 0 and 3 are cfg and staff; an all-ones 64-bit stamp is written as -1.
  org.staff_t = ~0ull;
  EXPECT_EQ(OrgCache::FileName(OrgCache::kFileKinds[0], org), L"cfg_3");
  EXPECT_EQ(OrgCache::FileName(OrgCache::kFileKinds[3], org), L"staff_-1");
}

// Member changes, applied in order to one cache.
TEST(OrgCacheChange, MemberWalk) {
  struct Step {
    const char* what;
    uint8_t type;
    uint8_t method;
    char org;
    uint32_t uid;
    std::vector<uint32_t> delivered;  // empty: none
    bool org_exists;
  };
  const Step steps[] = {
      {"add to unknown org creates it", PcsPkg_OrgChg::kTypeMember, kListSet, 'A', 10001, {10001}, true},
      {"second member", PcsPkg_OrgChg::kTypeMember, kListSet, 'A', 10002, {10001, 10002}, true},
      {"remove one", PcsPkg_OrgChg::kTypeMember, kListRemove, 'A', 10002, {10001}, true},
      {"remove last drops the org", PcsPkg_OrgChg::kTypeMember, kListRemove, 'A', 10001, {}, false},
      {"remove on unknown org", PcsPkg_OrgChg::kTypeMember, kListRemove, 'B', 10001, {}, false},
      {"drop unknown org", PcsPkg_OrgChg::kTypeMember, kListClear, 'B', 0, {}, false},
      {"re-add", PcsPkg_OrgChg::kTypeMember, kListSet, 'C', 10003, {10003}, true},
      {"drop known org", PcsPkg_OrgChg::kTypeMember, kListClear, 'C', 0, {}, false},
      {"department changes are not applied", PcsPkg_OrgChg::kTypeDept, kListSet, 'D', 10004, {}, false},
      {"unknown method", PcsPkg_OrgChg::kTypeMember, 5, 'D', 10004, {}, false},
  };
  OrgCache cache;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    PcsPkg_OrgChg chg;
    chg.type = s.type;
    chg.method = s.method;
    chg.org = Key(s.org);
    chg.member.u = s.uid;
    // Points to the organisation's members after the change, and is null whenever that
    // organisation does not exist afterwards.
    const std::set<uint32_t>* members = cache.ApplyOrgChange(chg);
    if (s.delivered.empty()) {
      EXPECT_EQ(members, nullptr);
    } else {
      ASSERT_NE(members, nullptr);
      EXPECT_EQ(std::vector<uint32_t>(members->begin(), members->end()), s.delivered);
    }
    EXPECT_EQ(cache.Find(Key(s.org)) != nullptr, s.org_exists);
  }
}

PkgServer Server(char c, uint32_t id) {
  PkgServer s;
  s.guid = Key(c);
  s.id = id;
  return s;
}

// The server list keeps the same set/remove/clear rules as the organisation cache; KeeperNodeId
// answers a known key's id and kAnyNodeId for an unknown one.
TEST(ServerListApply, MethodsAndKeeperLookup) {
  struct Case {
    const char* name;
    uint8_t method;
    uint16_t offset;
    std::vector<PkgServer> list;
    std::map<char, uint32_t> keepers;  // KeeperNodeId by key letter afterwards
  };
  const Case cases[] = {
      {"first page replaces", kListSet, 0, {Server('B', 2002), Server('C', 2003)},
       {{'A', kAnyNodeId}, {'B', 2002}, {'C', 2003}}},
      {"later page adds new keys only", kListSet, 1, {Server('B', 2002), Server('C', 2003)},
       {{'A', 1001}, {'B', 1002}, {'C', 2003}}},
      {"remove", kListRemove, 0, {Server('A', 0)}, {{'A', kAnyNodeId}, {'B', 1002}}},
      {"clear", kListClear, 0, {}, {{'A', kAnyNodeId}, {'B', kAnyNodeId}}},
      {"unknown method", 4, 0, {Server('C', 2003)}, {{'A', 1001}, {'C', kAnyNodeId}}},
  };
  // Each case starts from a new list holding A as 1001 and B as 1002.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerList servers;
    PnsPkg_ServerList first;
    first.servers = {Server('A', 1001), Server('B', 1002)};
    servers.ApplyServerList(first);

    PnsPkg_ServerList list;
    list.method = c.method;
    list.offset = c.offset;
    list.servers = c.list;
    servers.ApplyServerList(list);
    // As with organisations, the list's server records are moved out when it is applied.
    EXPECT_TRUE(list.servers.empty());
    for (const auto& [letter, id] : c.keepers) EXPECT_EQ(servers.KeeperNodeId(Key(letter)), id) << letter;
  }
}

}  // namespace
