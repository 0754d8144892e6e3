// The file store: where transferred files live under the data root. A
// transfer request is mapped to a local path by its transfer type; several
// stores fan out into two levels of one-character directories taken from the
// end of the file name; files of the "file/" store begin with a header that
// keeps their original name. Every name that comes from outside is checked
// so that the resolved path stays inside its store. Also who may store where,
// the per-transfer temporary names and the start-up sweep of temporaries a
// crash left behind. The store paths are a StoreLayout the file service
// makes from the settings at its start; resolution (pure string work, no
// system call) runs on the socket thread (through the service), making
// directories and the rest on the file thread, and both only read a layout
// while the service runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oxlib/guid.h"

class PcsPkg_TransFile;
class PcsPkg_TransRemove;

// The eleven stores, in the order of StorePaths.
enum class Store {
  kSys,
  kUser,
  kOrg,
  kGrp,
  kGrpe,
  kFile,
  kTmp,
  kShareFile,
  kPic,
  kPics,
  kWb,
};
inline constexpr int kStoreCount = 11;

// Transfer types (`tType`) the resolver knows.
inline constexpr uint8_t kTransTypeSys = 1;
inline constexpr uint8_t kTransTypeUser = 2;
inline constexpr uint8_t kTransTypeOrg = 3;
inline constexpr uint8_t kTransTypePic = 4;
inline constexpr uint8_t kTransTypeGroupSession = 6;
inline constexpr uint8_t kTransTypeShareFile = 7;
inline constexpr uint8_t kTransTypeFile = 8;
inline constexpr uint8_t kTransTypeTmp = 9;
inline constexpr uint8_t kTransTypeWhiteboard = 51;
inline constexpr uint8_t kTransTypePic2 = 80;
inline constexpr uint8_t kTransTypePics = 81;
inline constexpr uint8_t kTransTypeTmp2 = 82;
inline constexpr uint8_t kTransTypeFolder = 129;

// Suffix of the file a store writes into until it is complete. Stored names
// never end in it, so anything carrying it is a temporary file.
inline constexpr std::wstring_view kTmpSuffix = L"._tmp_";

// Directory levels a stored file may lie below its store (the temporaries
// sweep goes as deep): a deeper name is not available.
inline constexpr int kStoreDepthMax = 16;

// Size of the fixed part of the stored-name header (kind, length).
inline constexpr uint32_t kStoredNameFixed = 4;

// Store directories in Store order, each "<data root>/<store>/".
struct StorePaths {
  std::wstring paths[kStoreCount];
};

// The store directories under `root` (which ends in "/"): sys/, user/, ...
StorePaths StorePathsUnder(const std::wstring& root);

// The store directories of one data root and every path made from them.
// Immutable once made: any thread may read it.
class StoreLayout {
 public:
  // No stores: every resolution yields an empty path.
  StoreLayout() = default;
  // Keeps the eleven paths (a "/" is appended to a non-empty path that ends
  // in neither "/" nor "\\").
  explicit StoreLayout(const StorePaths& paths);

  // The path of one store, empty when not set.
  const std::wstring& Path(Store store) const;

  // Makes the fan-out stores' directories with their 36 x 36
  // sub-directories. Directory failures are ignored.
  void MakeDirectories() const;

  // Sets `path` to the transfer's local path from tType, tParam, tName,
  // fName and the from-desktop bit. Returns false only for a type it does
  // not know (`path` unchanged). A known type whose names are refused or too
  // short, or too long (PATH_MAX) or too deep (kStoreDepthMax), or whose
  // file name ends in the temporary suffix, gets an empty path. With `dir`,
  // sets it to the directory a store of this transfer needs made (the user,
  // share or session directory, a share folder itself), empty when the store
  // needs none or there is no path. Makes nothing: no system call at all.
  bool Resolve(const PcsPkg_TransFile& trans, std::wstring& path,
               std::wstring* dir = nullptr) const;

  // Makes `dir` (a directory Resolve named) and whichever of its parents
  // below its store are missing, top down, each with one system call: never
  // more directories than `dir` has components below its store. Refuses
  // (makes nothing) a directory outside the stores or deeper than
  // kStoreDepthMax. Returns how many directories it made. File thread.
  size_t MakeStoreDirectory(const std::wstring& dir) const;

  // For a removal of type 8: sets `path` to the file's place in the "file/"
  // store and returns true. Other types, and refused names, false (`path`
  // unchanged).
  bool ResolveRemove(const PcsPkg_TransRemove& remove, std::wstring& path) const;

  // Deletes every regular file ending in the temporary suffix below the
  // store directories (symbolic links are neither followed nor deleted).
  // Run before any transfer exists: such files belong to transfers a crash
  // interrupted. Returns how many it deleted.
  size_t RemoveOrphanTemporaries() const;

 private:
  StorePaths paths_;
};

// True when `name` may be used below a store: not empty, no NUL byte, no
// backslash, not absolute, no "." or ".." component and no empty component
// (one "/" at the end names a folder).
bool IsSafeStoreName(std::wstring_view name);

// Whether a client (PC or mobile user `uid`) may store this transfer here.
// The system and organisation stores hold what the center hands out to
// everyone, and a user store belongs to its user: clients may read them but
// store only into their own user store and the shared content stores.
bool ClientMayStore(const PcsPkg_TransFile& trans, uint32_t uid);

// The temporary file of one store: the local path's name followed by the
// transfer key (peer and id) and the temporary suffix, in the same
// directory. The name part is shortened when the whole would exceed the
// longest file name the system takes; the key and the suffix stay whole.
std::wstring TempPathFor(const std::wstring& local_path, uint32_t peer, const OxGuid& id);

// The stored-name header for `name`: kind 0, length 4 + 2 x UTF-16 units,
// then the name in UTF-16LE.
std::vector<uint8_t> StoredNameHeader(std::wstring_view name);

// Reads the header length (second 16-bit field, little-endian) at offset 0 of
// the open file. False when 4 bytes cannot be read or the length is below 4.
bool ReadStoredNameHeaderLength(int fd, uint32_t& header_len);

// Size and modification time of the regular file at `path`. False when it
// does not exist or is not a regular file.
bool StatStoredFile(const std::wstring& path, uint64_t& size, uint64_t& mtime);
