// File store layout: store paths, fan-out directories, path resolution by
// transfer type and the stored-name header of "file/" files.
#include "node/file/file_store.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cwchar>

#include "oxlib/fs.h"
#include "oxlib/text.h"
#include "protocol/codec.h"
#include "protocol/pkg_trans.h"

namespace {

constexpr std::wstring_view kStoreNames[kStoreCount] = {
    L"sys/", L"user/", L"org/", L"grp/", L"grpe/", L"file/",
    L"tmp/", L"sharefile/", L"pic/", L"pics/", L"wb/"};

// Stores whose two fan-out levels are made when the paths are set.
constexpr std::array<Store, 5> kFanOutStores = {Store::kFile, Store::kTmp, Store::kPic,
                                                Store::kPics, Store::kWb};
constexpr std::wstring_view kFanOutChars = L"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Directories of type 2 and 7 are spread over this many buckets.
constexpr uint64_t kIdBuckets = 100;

const std::wstring& PathOf(const StorePaths& p, Store store) {
  return p.paths[static_cast<int>(store)];
}

std::wstring WithSlash(std::wstring path) {
  if (!path.empty() && path.back() != L'/' && path.back() != L'\\') path += L'/';
  return path;
}

// The fan-out place of `name` in `store`: store + last char + "/" + the one
// before + "/" + `tail`. Empty for names shorter than 2 characters.
std::wstring FanOut(const StorePaths& p, Store store, std::wstring_view name,
                    std::wstring_view tail) {
  if (name.size() < 2 || PathOf(p, store).empty()) return {};
  std::wstring out = PathOf(p, store);
  out += name[name.size() - 1];
  out += L'/';
  out += name[name.size() - 2];
  out += L'/';
  out += tail;
  return out;
}

// Fan-out keyed by the name without its extension; the path still ends in
// the whole name. An extension starts at the last "." unless that is the
// first character.
std::wstring FanOutWithoutExt(const StorePaths& p, Store store, std::wstring_view name) {
  const size_t dot = name.rfind(L'.');
  const bool has_ext = dot != std::wstring_view::npos && dot != 0;
  const std::wstring_view stem = has_ext ? name.substr(0, dot) : name;
  return FanOut(p, store, stem, name);
}

// tParam read as an unsigned decimal number: digits up to the first
// non-digit, 0 when there are none.
uint64_t LeadingNumber(std::string_view text) {
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// store + (id mod 100) + "/" + id.
std::wstring IdDirectory(const StorePaths& p, Store store, uint64_t id) {
  return PathOf(p, store) + UIntToWide(id % kIdBuckets) + L"/" + UIntToWide(id);
}

std::wstring ResolveIdStore(const StorePaths& p, Store store, const PcsPkg_TransFile& t,
                            std::wstring* make) {
  if (!IsSafeStoreName(t.fName)) return {};
  const std::wstring dir = IdDirectory(p, store, LeadingNumber(t.tParam));
  std::wstring path = dir + L"/" + t.fName;
  // A share name ending in "/" names a folder, which is made as well.
  const bool folder = store == Store::kShareFile && path.back() == L'/';
  if (make != nullptr) *make = folder ? path.substr(0, path.size() - 1) : dir;
  return path;
}

std::wstring ResolveOrg(const StorePaths& p, const PcsPkg_TransFile& t) {
  // Checked before conversion: the conversion would stop at a NUL byte.
  if (t.tParam.find('\0') != std::string::npos) return {};
  const std::wstring param = ToWide(t.tParam);
  if (!IsSafeStoreName(param) || !IsSafeStoreName(t.fName)) return {};
  const wchar_t* ext = (t.h.mark & kMarkFromDesktop) != 0 ? L".dat" : L".json";
  return PathOf(p, Store::kOrg) + param + L"/" + t.fName + ext;
}

// Type 6: grpe/c1/c2/G/tName for a group session id G (64 hex digits). A
// pair id names no file (and no directory is made for it).
std::wstring ResolveGroupSession(const StorePaths& p, const PcsPkg_TransFile& t,
                                 std::wstring* make) {
  PkgSessionId sid;
  if (!sid.FromText(t.tParam) || sid.len != PkgSessionId::kGroupLen) return {};
  const std::wstring g = ToWide(sid.ToText());
  if (g.size() < 2 || !IsSafeStoreName(t.tName)) return {};
  std::wstring dir = PathOf(p, Store::kGrpe) + g[g.size() - 1] + L"/" + g[g.size() - 2] + L"/" + g;
  std::wstring path = dir + L"/" + t.tName;
  if (make != nullptr) *make = std::move(dir);
  return path;
}

// Fan-out by `name` after the name check.
std::wstring SafeFanOut(const StorePaths& p, Store store, const std::wstring& name,
                        bool strip_ext) {
  if (!IsSafeStoreName(name)) return {};
  return strip_ext ? FanOutWithoutExt(p, store, name) : FanOut(p, store, name, name);
}

// The store `path` lies below, null when none.
const std::wstring* StoreOf(const StorePaths& p, const std::wstring& path) {
  for (const std::wstring& store : p.paths) {
    if (store.empty() || path.size() <= store.size()) continue;
    if (path.compare(0, store.size(), store) == 0) return &store;
  }
  return nullptr;
}

// Narrow (system) length of `text`, SIZE_MAX when it has no narrow form.
size_t NarrowLength(std::wstring_view text);

// Defence in depth: a result must lie below its store, carry no "."/".."
// or empty component after the store part, lie at most kStoreDepthMax
// directories deep and fit a system path.
bool InsideStore(const StorePaths& p, const std::wstring& path) {
  const std::wstring* store = StoreOf(p, path);
  if (store == nullptr || path.size() >= PATH_MAX) return false;
  const std::wstring_view below = std::wstring_view(path).substr(store->size());
  if (std::count(below.begin(), below.end(), L'/') > kStoreDepthMax) return false;
  return IsSafeStoreName(below) && NarrowLength(path) < PATH_MAX;
}

// Any name field longer than a system path is refused before it is looked
// at any further.
bool NamesFit(const PcsPkg_TransFile& t) {
  return t.fName.size() < PATH_MAX && t.tName.size() < PATH_MAX && t.tParam.size() < PATH_MAX;
}

bool ComputePath(const StorePaths& p, const PcsPkg_TransFile& t, std::wstring* make,
                 std::wstring& out) {
  switch (t.tType) {
    case kTransTypeSys:
      out = IsSafeStoreName(t.fName) ? PathOf(p, Store::kSys) + t.fName : std::wstring();
      return true;
    case kTransTypeUser:
      out = ResolveIdStore(p, Store::kUser, t, make);
      return true;
    case kTransTypeOrg:
      out = ResolveOrg(p, t);
      return true;
    case kTransTypePic:
    case kTransTypePic2:
      out = SafeFanOut(p, Store::kPic, t.fName, true);
      return true;
    case kTransTypeGroupSession:
      out = ResolveGroupSession(p, t, make);
      return true;
    case kTransTypeShareFile:
      out = ResolveIdStore(p, Store::kShareFile, t, make);
      return true;
    case kTransTypeFile:
      out = SafeFanOut(p, Store::kFile, t.fName, false);
      return true;
    case kTransTypeTmp:
    case kTransTypeTmp2:
      out = SafeFanOut(p, Store::kTmp, t.fName, false);
      return true;
    case kTransTypeWhiteboard:
      out = SafeFanOut(p, Store::kWb, t.tName, false);
      return true;
    case kTransTypePics:
      out = SafeFanOut(p, Store::kPics, t.fName, true);
      return true;
    default:
      return false;
  }
}

bool EndsWithTmpSuffix(std::wstring_view name) {
  return name.size() >= kTmpSuffix.size() &&
         name.substr(name.size() - kTmpSuffix.size()) == kTmpSuffix;
}

// The transfer id as it may appear in a file name: its text when that is 32
// letters or digits (every id the clients make), else the MD5 of its bytes.
std::wstring IdForName(const OxGuid& id) {
  bool plain = true;
  for (char c : id.text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    plain = plain && alnum;
  }
  return GuidToTextW(plain ? id : GuidFromMd5(id.text, sizeof id.text));
}

size_t NarrowLength(std::wstring_view text) {
  std::string narrow;
  return NarrowFromWide(text, narrow) ? narrow.size() : SIZE_MAX;
}

// As deep as a stored file may lie; bounds the sweep whatever the tree.
constexpr int kSweepDepth = kStoreDepthMax;

size_t SweepTemporaries(const std::string& dir, int depth) {
  if (depth > kSweepDepth) return 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> subdirs;
  size_t removed = 0;
  const std::string suffix = ToNarrow(kTmpSuffix);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    unsigned char type = e->d_type;
    struct stat st {};
    if (type == DT_UNKNOWN) {
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      subdirs.push_back(path);
    } else if (type == DT_REG && name.size() > suffix.size() &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
               ::unlink(path.c_str()) == 0) {
      ++removed;
    }
  }
  ::closedir(d);  // closed before descending: the sweep holds one directory at a time
  for (const std::string& sub : subdirs) removed += SweepTemporaries(sub, depth + 1);
  return removed;
}

// Appends `unit` as UTF-16LE.
void PutUtf16(std::vector<uint8_t>& out, uint32_t unit) {
  out.push_back(static_cast<uint8_t>(unit & 0xFF));
  out.push_back(static_cast<uint8_t>((unit >> 8) & 0xFF));
}

}  // namespace

StorePaths StorePathsUnder(const std::wstring& root) {
  StorePaths p;
  for (int i = 0; i < kStoreCount; ++i) p.paths[i] = root + std::wstring(kStoreNames[i]);
  return p;
}

StoreLayout::StoreLayout(const StorePaths& paths) {
  for (int i = 0; i < kStoreCount; ++i) paths_.paths[i] = WithSlash(paths.paths[i]);
}

void StoreLayout::MakeDirectories() const {
  for (Store store : kFanOutStores) {
    const std::wstring& base = Path(store);
    if (base.empty()) continue;
    MakeDir(base);
    for (wchar_t x : kFanOutChars) {
      const std::wstring first = base + x;
      MakeDir(first);
      for (wchar_t y : kFanOutChars) MakeDir(first + L"/" + y);
    }
  }
}

const std::wstring& StoreLayout::Path(Store store) const { return PathOf(paths_, store); }

bool IsSafeStoreName(std::wstring_view name) {
  if (name.empty() || name.front() == L'/') return false;
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find(L'/', start);
    if (end == std::wstring_view::npos) end = name.size();
    const std::wstring_view part = name.substr(start, end - start);
    if (part.empty() || part == L"." || part == L"..") return false;
    for (wchar_t c : part) {
      if (c == L'\0' || c == L'\\') return false;
    }
    start = end + 1;
  }
  return true;
}

bool StoreLayout::Resolve(const PcsPkg_TransFile& trans, std::wstring& path,
                          std::wstring* dir) const {
  const StorePaths& p = paths_;
  std::wstring computed;
  std::wstring make;
  if (!ComputePath(p, trans, &make, computed)) return false;
  const bool usable =
      NamesFit(trans) && InsideStore(p, computed) && !EndsWithTmpSuffix(computed);
  path = usable ? computed : std::wstring();
  if (dir != nullptr) *dir = usable ? make : std::wstring();
  return true;
}

size_t StoreLayout::MakeStoreDirectory(const std::wstring& dir) const {
  const std::wstring* store = StoreOf(paths_, dir);
  std::string narrow;
  std::string base;
  if (store == nullptr || !InsideStore(paths_, dir) || !NarrowFromWide(dir, narrow) ||
      !NarrowFromWide(*store, base)) {
    return 0;
  }
  while (narrow.size() > base.size() && narrow.back() == '/') narrow.pop_back();
  // Mostly only the directory itself is missing, or nothing.
  if (::mkdir(narrow.c_str(), 0700) == 0) return 1;
  if (errno != ENOENT) return 0;
  // Top down from the store: each component once, each prefix ended in
  // place, so the work is linear in the name.
  size_t made = 0;
  for (size_t at = narrow.find('/', base.size()); at != std::string::npos;
       at = narrow.find('/', at + 1)) {
    narrow[at] = '\0';
    made += ::mkdir(narrow.c_str(), 0700) == 0 ? 1 : 0;
    narrow[at] = '/';
  }
  made += ::mkdir(narrow.c_str(), 0700) == 0 ? 1 : 0;
  return made;
}

bool ClientMayStore(const PcsPkg_TransFile& trans, uint32_t uid) {
  switch (trans.tType) {
    case kTransTypeSys:
    case kTransTypeOrg:
      return false;
    case kTransTypeUser:
      return uid != 0 && LeadingNumber(trans.tParam) == uid;
    default:
      return true;
  }
}

std::wstring TempPathFor(const std::wstring& local_path, uint32_t peer, const OxGuid& id) {
  const std::wstring tail =
      L"." + UIntToWide(peer) + L"." + IdForName(id) + std::wstring(kTmpSuffix);
  const size_t slash = local_path.rfind(L'/');
  const size_t name_at = slash == std::wstring::npos ? 0 : slash + 1;
  std::wstring name = local_path.substr(name_at) + tail;
  // NAME_MAX counts bytes of the narrow name; the key and suffix are ASCII.
  while (name.size() > tail.size() && NarrowLength(name) > NAME_MAX) {
    name.erase(name.size() - tail.size() - 1, 1);
  }
  return local_path.substr(0, name_at) + name;
}

size_t StoreLayout::RemoveOrphanTemporaries() const {
  size_t removed = 0;
  for (const std::wstring& store : paths_.paths) {
    std::string dir;
    if (store.empty() || !NarrowFromWide(store, dir)) continue;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    removed += SweepTemporaries(dir, 0);
  }
  return removed;
}

bool StoreLayout::ResolveRemove(const PcsPkg_TransRemove& remove, std::wstring& path) const {
  const StorePaths& p = paths_;
  if (remove.type != kTransTypeFile) return false;
  std::wstring computed = SafeFanOut(p, Store::kFile, remove.name, false);
  if (!InsideStore(p, computed)) return false;
  path = std::move(computed);
  return true;
}

std::vector<uint8_t> StoredNameHeader(std::wstring_view name) {
  std::vector<uint8_t> units;
  for (wchar_t wc : name) {
    const auto c = static_cast<uint32_t>(wc);
    if (c < 0x10000) {
      PutUtf16(units, c);
    } else {
      PutUtf16(units, 0xD800 + ((c - 0x10000) >> 10));
      PutUtf16(units, 0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  std::vector<uint8_t> out;
  PutUtf16(out, 0);
  PutUtf16(out, static_cast<uint32_t>(kStoredNameFixed + units.size()));
  out.insert(out.end(), units.begin(), units.end());
  return out;
}

bool ReadStoredNameHeaderLength(int fd, uint32_t& header_len) {
  uint8_t fixed[kStoredNameFixed];
  if (SeekFd(fd, 0, SEEK_SET) != 0) return false;
  if (ReadFdFull(fd, fixed, sizeof fixed) != sizeof fixed) return false;
  header_len = static_cast<uint32_t>(fixed[2]) | (static_cast<uint32_t>(fixed[3]) << 8);
  return header_len >= kStoredNameFixed;
}

bool StatStoredFile(const std::wstring& path, uint64_t& size, uint64_t& mtime) {
  struct stat st {};
  const std::string narrow = ToNarrow(path);
  if (narrow.empty() || ::stat(narrow.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint64_t>(st.st_size);
  mtime = static_cast<uint64_t>(st.st_mtime);
  return true;
}
