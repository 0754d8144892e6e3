// File store: the path table by transfer type, the directories made on
// demand, hostile names for every type, removal paths, the stored-name
// header, who may store where, temporary names and the start-up sweep.
#include <limits.h>

#include <iterator>
#include <string>
#include <vector>

#include "file_test_util.h"
#include "node/file/file_store.h"
#include "oxlib/guid.h"
#include "protocol/pkg_trans.h"

namespace {

const std::string kGroup =
    "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789abcdef";
const std::wstring kGroupUpper =
    L"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

struct PathCase {
  const char* what;
  uint8_t type;
  std::string param;
  std::wstring fname;
  std::wstring tname;
  uint16_t mark;
  std::wstring expected;  // relative to the data root; empty: no path
};

PcsPkg_TransFile MakeTransfer(uint8_t type, const std::string& param, const std::wstring& fname,
                              const std::wstring& tname, uint16_t mark = kMarkDefault) {
  PcsPkg_TransFile t;
  t.tType = type;
  t.tParam = param;
  t.fName = fname;
  t.tName = tname;
  t.h.mark = mark;
  return t;
}

class FileStoreTest : public StoreRootTest {};

TEST_F(FileStoreTest, PathTable) {
  const uint16_t desk = kMarkFromDesktop;
  const uint16_t mobile = kMarkFromMobile;
  const std::vector<PathCase> cases = {
      {"sys", 1, "", L"update.zip", L"", desk, L"sys/update.zip"},
      {"user bucket", 2, "10123", L"head.png", L"", desk, L"user/23/10123/head.png"},
      {"user id stops at non-digit", 2, "77x9", L"a", L"", desk, L"user/77/77/a"},
      {"user without id", 2, "", L"a", L"", desk, L"user/0/0/a"},
      {"org from desktop", 3, "5", L"org", L"", desk, L"org/5/org.dat"},
      {"org otherwise", 3, "5", L"org", L"", mobile, L"org/5/org.json"},
      {"pic", 4, "", L"AB12.jpg", L"", desk, L"pic/2/1/AB12.jpg"},
      {"pic 80", 80, "", L"AB12.jpg", L"", desk, L"pic/2/1/AB12.jpg"},
      {"pic without extension", 4, "", L"XY", L"", desk, L"pic/Y/X/XY"},
      {"pic leading dot is no extension", 4, "", L".AB", L"", desk, L"pic/B/A/.AB"},
      {"pics", 81, "", L"CD34.png", L"", desk, L"pics/4/3/CD34.png"},
      {"group session", 6, kGroup, L"", L"doc.txt", desk,
       L"grpe/F/E/" + kGroupUpper + L"/doc.txt"},
      {"pair session names no file", 6, "10;20", L"", L"doc.txt", desk, L""},
      {"bad session id", 6, "xyz", L"", L"doc.txt", desk, L""},
      {"share", 7, "123", L"report.doc", L"", desk, L"sharefile/23/123/report.doc"},
      {"file", 8, "", L"0A1B2C3D", L"", desk, L"file/D/3/0A1B2C3D"},
      {"file one character", 8, "", L"A", L"", desk, L""},
      {"tmp", 9, "", L"0A1B", L"", desk, L"tmp/B/1/0A1B"},
      {"tmp 82", 82, "", L"0A1B", L"", desk, L"tmp/B/1/0A1B"},
      {"whiteboard by tName", 51, "", L"ignored", L"WB01", desk, L"wb/1/0/WB01"},
  };
  for (const PathCase& c : cases) {
    PcsPkg_TransFile t = MakeTransfer(c.type, c.param, c.fname, c.tname, c.mark);
    std::wstring path = L"unchanged";
    EXPECT_TRUE(stores_.Resolve(t, path)) << c.what;
    EXPECT_EQ(path, c.expected.empty() ? L"" : At(c.expected)) << c.what;
  }
}

TEST_F(FileStoreTest, UnknownTypeLeavesPathAlone) {
  for (uint8_t type : {0, 5, 10, 50, 83, 129, 255}) {
    PcsPkg_TransFile t = MakeTransfer(type, "1", L"name", L"name");
    std::wstring path = L"before";
    EXPECT_FALSE(stores_.Resolve(t, path)) << int(type);
    EXPECT_EQ(path, L"before");
  }
}

// Resolving makes nothing; the directory it names is what a store of the
// transfer needs, and making it makes exactly the missing components.
TEST_F(FileStoreTest, ResolveNamesTheDirectoryAStoreNeeds) {
  struct Case {
    uint8_t type;
    std::string param;
    std::wstring fname;
    std::wstring tname;
    std::wstring dir;    // relative to the data root; empty: none
    size_t made;         // directories the first making makes
  };
  const std::vector<Case> cases = {
      {2, "10123", L"head.png", L"", L"user/23/10123", 2},
      {7, "123", L"docs/", L"", L"sharefile/23/123/docs", 3},
      {7, "5", L"a/b/c/", L"", L"sharefile/5/5/a/b/c", 5},
      {7, "6", L"a/b/f.bin", L"", L"sharefile/6/6", 2},
      {6, kGroup, L"", L"x", L"grpe/F/E/" + kGroupUpper, 3},
      {6, "10;20", L"", L"x", L"", 0},
      {8, "", L"0A1B2C3D", L"", L"", 0},
      {1, "", L"a/b", L"", L"", 0},
  };
  for (const Case& c : cases) {
    PcsPkg_TransFile t = MakeTransfer(c.type, c.param, c.fname, c.tname);
    std::wstring path;
    std::wstring dir = L"unchanged";
    ASSERT_TRUE(stores_.Resolve(t, path, &dir));
    EXPECT_EQ(dir, c.dir.empty() ? L"" : At(c.dir)) << ToNarrow(c.fname);
    if (c.dir.empty()) continue;
    EXPECT_FALSE(DirExists(At(c.dir))) << "resolving made " << ToNarrow(c.dir);
    EXPECT_EQ(stores_.MakeStoreDirectory(dir), c.made) << ToNarrow(c.dir);
    EXPECT_TRUE(DirExists(At(c.dir))) << ToNarrow(c.dir);
    EXPECT_EQ(stores_.MakeStoreDirectory(dir), 0u) << "made once";
  }
  // Outside the stores, or deeper than a store nests: nothing is made.
  std::wstring deep = At(L"sharefile/1/1");
  for (int i = 0; i < kStoreDepthMax; ++i) deep += L"/d";
  for (const std::wstring& refused : {At(L"x/y"), root_ + L"user", deep}) {
    EXPECT_EQ(stores_.MakeStoreDirectory(refused), 0u) << ToNarrow(refused);
  }
  EXPECT_FALSE(DirExists(At(L"sharefile/1")));
}

// The names an attacker would use to make the node work: very deep, very
// long, with empty components. Each is refused by string work alone, in
// time linear in its length, and names no directory to make.
TEST_F(FileStoreTest, DeepLongAndEmptyComponentNamesAreNotAvailable) {
  std::wstring levels;  // kStoreDepthMax directories below the share store
  for (int i = 2; i < kStoreDepthMax; ++i) levels += L"d/";
  std::wstring too_deep = levels + L"e/";
  std::wstring attack;
  for (int i = 0; i < 32000; ++i) attack += L"a/";
  struct Case {
    const char* what;
    uint8_t type;
    std::wstring name;
    bool available;
  };
  const std::vector<Case> cases = {
      {"as deep as a store nests", 7, levels + L"f.bin", true},
      {"a folder as deep as a store nests", 7, levels, true},
      {"one level deeper", 7, too_deep + L"f.bin", false},
      {"a folder one level deeper", 7, too_deep, false},
      {"32000 components", 7, attack, false},
      {"longer than a path", 8, std::wstring(PATH_MAX, L'x'), false},
      {"longer than a path with slashes", 9, L"x/" + std::wstring(PATH_MAX, L'y'), false},
      {"empty component", 7, L"dir//f.bin", false},
      {"empty component, file store", 8, L"dir//f.bin", false},
      {"two slashes at the end", 7, L"dir//", false},
  };
  for (const Case& c : cases) {
    PcsPkg_TransFile t = MakeTransfer(c.type, "1", c.name, L"");
    std::wstring path;
    std::wstring dir;
    ASSERT_TRUE(stores_.Resolve(t, path, &dir)) << c.what;
    EXPECT_EQ(!path.empty(), c.available) << c.what;
    if (!c.available) {
      EXPECT_TRUE(dir.empty()) << c.what;
    }
  }
}

TEST_F(FileStoreTest, FanOutDirectoriesAreMadeInAdvance) {
  for (const wchar_t* store : {L"file/", L"tmp/", L"pic/", L"pics/", L"wb/"}) {
    EXPECT_TRUE(DirExists(At(std::wstring(store) + L"A/A")));
    EXPECT_TRUE(DirExists(At(std::wstring(store) + L"9/Z")));
    EXPECT_TRUE(DirExists(At(std::wstring(store) + L"0/5")));
  }
  EXPECT_FALSE(DirExists(At(L"user/A")));
  EXPECT_FALSE(DirExists(At(L"file/a")));
}

TEST_F(FileStoreTest, StorePathsGetATrailingSlash) {
  StorePaths p = StorePathsUnder(root_);
  for (auto& path : p.paths) path.pop_back();
  const StoreLayout trimmed(p);
  EXPECT_EQ(trimmed.Path(Store::kFile), At(L"file/"));
  EXPECT_EQ(trimmed.Path(Store::kWb), At(L"wb/"));
  const StoreLayout none;
  PcsPkg_TransFile t = MakeTransfer(8, "", L"0A1B2C3D", L"");
  std::wstring path = L"unchanged";
  ASSERT_TRUE(none.Resolve(t, path));
  EXPECT_EQ(path, L"") << "no store, no path";
}

// Every name that comes from outside must stay inside its store; a refused
// name resolves to no path, like a file that is not here.
TEST_F(FileStoreTest, HostileNamesResolveToNoPath) {
  const std::vector<std::wstring> hostile = {
      L"..",      L"../x",        L"a/../../x",  L"x/..",  L"/etc/passwd", L"a\\..\\b",
      std::wstring(L"ab\0cd", 5), L".",          L"./x",   L"a/./b",       L"",
  };
  struct Slot {
    uint8_t type;
    enum { kFName, kTName, kParam } field;
  };
  const std::vector<Slot> slots = {
      {1, Slot::kFName},  {2, Slot::kFName},  {3, Slot::kFName},  {3, Slot::kParam},
      {4, Slot::kFName},  {6, Slot::kTName},  {7, Slot::kFName},  {8, Slot::kFName},
      {9, Slot::kFName},  {51, Slot::kTName}, {80, Slot::kFName}, {81, Slot::kFName},
      {82, Slot::kFName},
  };
  for (const Slot& slot : slots) {
    for (const std::wstring& name : hostile) {
      PcsPkg_TransFile t =
          MakeTransfer(slot.type, slot.type == 6 ? kGroup : "5", L"ok.bin", L"ok.bin");
      if (slot.field == Slot::kFName) t.fName = name;
      if (slot.field == Slot::kTName) t.tName = name;
      if (slot.field == Slot::kParam) t.tParam.assign(name.begin(), name.end());
      std::wstring path = L"unchanged";
      ASSERT_TRUE(stores_.Resolve(t, path));
      EXPECT_EQ(path, L"") << "type " << int(slot.type) << " name " << ToNarrow(name);
    }
  }
  // A narrow parameter with a NUL byte is refused before any conversion.
  PcsPkg_TransFile t = MakeTransfer(3, std::string("ab\0cd", 5), L"ok", L"");
  std::wstring path = L"unchanged";
  ASSERT_TRUE(stores_.Resolve(t, path));
  EXPECT_EQ(path, L"");
}

TEST_F(FileStoreTest, SafeNamesWithSubdirectoriesStayAllowed) {
  EXPECT_TRUE(IsSafeStoreName(L"docs/"));
  EXPECT_TRUE(IsSafeStoreName(L"a/b.c/d..e"));
  EXPECT_TRUE(IsSafeStoreName(L"..hidden"));
  EXPECT_FALSE(IsSafeStoreName(L"a//../b"));
  EXPECT_FALSE(IsSafeStoreName(L"a//b"));
  EXPECT_FALSE(IsSafeStoreName(L"a//"));
}

TEST_F(FileStoreTest, RemovePathOnlyForFiles) {
  PcsPkg_TransRemove r;
  r.type = 8;
  r.name = L"0A1B2C3D";
  std::wstring path;
  EXPECT_TRUE(stores_.ResolveRemove(r, path));
  EXPECT_EQ(path, At(L"file/D/3/0A1B2C3D"));

  for (const std::wstring& bad : {std::wstring(L"../../x"), std::wstring(L"/etc/pw"),
                                  std::wstring(L"A")}) {
    PcsPkg_TransRemove h;
    h.type = 8;
    h.name = bad;
    std::wstring refused;
    EXPECT_FALSE(stores_.ResolveRemove(h, refused)) << ToNarrow(bad);
    EXPECT_EQ(refused, L"");
  }
  PcsPkg_TransRemove other;
  other.type = 2;
  other.name = L"0A1B2C3D";
  EXPECT_FALSE(stores_.ResolveRemove(other, path));
}

TEST(StoredNameHeader, BytesOfTheName) {
  EXPECT_EQ(StoredNameHeader(L"AB"), (std::vector<uint8_t>{0, 0, 8, 0, 0x41, 0, 0x42, 0}));
  EXPECT_EQ(StoredNameHeader(L""), (std::vector<uint8_t>{0, 0, 4, 0}));
  // A character beyond the basic plane takes two UTF-16 units.
  EXPECT_EQ(StoredNameHeader(L"\U0001F600"),
            (std::vector<uint8_t>{0, 0, 8, 0, 0x3D, 0xD8, 0x00, 0xDE}));
}

TEST_F(FileStoreTest, HeaderLengthIsReadBack) {
  const std::wstring path = At(L"file/B/A/AB");
  std::vector<uint8_t> bytes = StoredNameHeader(L"AB");
  bytes.push_back(7);
  WriteBytes(path, bytes);
  const int fd = OpenFile(path, O_RDONLY);
  uint32_t len = 0;
  EXPECT_TRUE(ReadStoredNameHeaderLength(fd, len));
  EXPECT_EQ(len, 8u);
  ::close(fd);

  WriteBytes(path, {0, 0, 2, 0});  // shorter than its own fixed part
  const int bad = OpenFile(path, O_RDONLY);
  EXPECT_FALSE(ReadStoredNameHeaderLength(bad, len));
  ::close(bad);
}

// Who may store where, seen from a client of user 10001. Reading is open to
// every store; storing is not.
TEST(ClientMayStore, ByStoreAndOwner) {
  struct Case {
    const char* what;
    uint8_t type;
    std::string param;
    bool allowed;
  };
  const Case cases[] = {
      {"system store", kTransTypeSys, "", false},
      {"organisation store", kTransTypeOrg, "5", false},
      {"own user store", kTransTypeUser, "10001", true},
      {"own user store, trailing text", kTransTypeUser, "10001x", true},
      {"another user's store", kTransTypeUser, "10002", false},
      {"user store without an id", kTransTypeUser, "", false},
      {"user store of a longer id", kTransTypeUser, "100010", false},
      {"picture", kTransTypePic, "", true},
      {"picture (second type)", kTransTypePic2, "", true},
      {"group session", kTransTypeGroupSession, kGroup, true},
      {"share", kTransTypeShareFile, "123", true},
      {"file", kTransTypeFile, "", true},
      {"transient", kTransTypeTmp, "", true},
      {"transient (second type)", kTransTypeTmp2, "", true},
      {"whiteboard", kTransTypeWhiteboard, "", true},
      {"pictures", kTransTypePics, "", true},
  };
  for (const Case& c : cases) {
    const PcsPkg_TransFile t = MakeTransfer(c.type, c.param, L"AB.bin", L"AB");
    EXPECT_EQ(ClientMayStore(t, 10001), c.allowed) << c.what;
  }
  EXPECT_FALSE(ClientMayStore(MakeTransfer(kTransTypeUser, "0", L"x", L""), 0))
      << "an unbound connection owns no user store";
}

TEST(TempPathFor, OnePerTransferBesideItsFile) {
  const std::wstring local = L"/data/sys/report.pdf";
  const OxGuid a = NewGuid();
  const OxGuid b = NewGuid();
  const std::wstring ta = TempPathFor(local, 10001, a);
  EXPECT_EQ(ta, L"/data/sys/report.pdf.10001." + GuidToTextW(a) + L"._tmp_");
  EXPECT_NE(ta, TempPathFor(local, 10001, b)) << "two transfers of one name";
  EXPECT_NE(ta, TempPathFor(local, 10002, a)) << "one id from two peers";

  // An id that is not plain text never puts a separator into the name.
  OxGuid odd{};
  for (size_t i = 0; i < sizeof odd.text; ++i) odd.text[i] = (i % 2) ? '/' : '\0';
  const std::wstring t_odd = TempPathFor(local, 1, odd);
  EXPECT_EQ(t_odd.rfind(L'/'), local.rfind(L'/'));
  EXPECT_EQ(t_odd.find(L'\0'), std::wstring::npos);

  // A long name is shortened so that the temporary name still fits.
  const std::wstring long_name(250, L'\u00e9');  // two bytes each in UTF-8
  const std::wstring t_long = TempPathFor(L"/data/sys/" + long_name, 4294967295u, a);
  const std::wstring leaf = t_long.substr(t_long.rfind(L'/') + 1);
  EXPECT_LE(ToNarrow(leaf).size(), static_cast<size_t>(NAME_MAX));
  EXPECT_TRUE(leaf.ends_with(L".4294967295." + GuidToTextW(a) + L"._tmp_"));
}

TEST_F(FileStoreTest, TemporaryNamesAreNeverStoredOrFetched) {
  for (uint8_t type : {kTransTypeSys, kTransTypeFile, kTransTypeTmp}) {
    PcsPkg_TransFile t = MakeTransfer(type, "", L"AB.10001.X._tmp_", L"");
    std::wstring path = L"unchanged";
    ASSERT_TRUE(stores_.Resolve(t, path));
    EXPECT_TRUE(path.empty()) << static_cast<int>(type);
  }
}

TEST_F(FileStoreTest, StartSweepRemovesOnlyTemporaryFiles) {
  ASSERT_TRUE(MakeDir(At(L"user/1")) && MakeDir(At(L"user/1/10001")));
  ASSERT_TRUE(MakeDir(At(L"sharefile/3")) && MakeDir(At(L"sharefile/3/3")) &&
              MakeDir(At(L"sharefile/3/3/docs")) && MakeDir(At(L"sharefile/3/3/docs/sub")));
  const std::wstring doomed[] = {
      At(L"sys/a.bin._tmp_"),
      At(L"user/1/10001/head.png.10001.0123456789ABCDEF0123456789ABCDEF._tmp_"),
      At(L"file/B/A/AB._tmp_"),
      At(L"sharefile/3/3/docs/sub/deep.txt.1.X._tmp_"),
  };
  const std::wstring kept[] = {At(L"sys/keep.bin"), At(L"sys/_tmp_"), At(L"sys/a._tmp_.bin")};
  for (const auto& p : doomed) WriteBytes(p, {1});
  for (const auto& p : kept) WriteBytes(p, {2});
  // A link is not followed, and not deleted either: the node never makes one.
  ASSERT_EQ(::symlink(ToNarrow(At(L"sys/keep.bin")).c_str(),
                      ToNarrow(At(L"sys/link._tmp_")).c_str()),
            0);
  ASSERT_TRUE(MakeDir(At(L"sys/dir._tmp_")));

  EXPECT_EQ(stores_.RemoveOrphanTemporaries(), std::size(doomed));
  for (const auto& p : doomed) EXPECT_FALSE(Exists(p)) << ToNarrow(p);
  for (const auto& p : kept) EXPECT_TRUE(Exists(p)) << ToNarrow(p);
  EXPECT_TRUE(Exists(At(L"sys/link._tmp_")));
  EXPECT_TRUE(Exists(At(L"sys/dir._tmp_")));
  EXPECT_EQ(stores_.RemoveOrphanTemporaries(), 0u);
  ::unlink(ToNarrow(At(L"sys/link._tmp_")).c_str());
  RemoveDir(At(L"sys/dir._tmp_"));
}

}  // namespace
