// A thin layer over the POSIX file system (paths are wide strings above this
// layer and converted to narrow text here) and the JSON document routines the
// configuration, the data files and the JSON packet form are built on:
// files start with a UTF-8 byte-order mark, are written through a ".tmp"
// file, and may be AES-encrypted. Files are created 0600, directories 0700.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <json/json.h>

#include "oxlib/cipher.h"

// Largest JSON document read or written.
inline constexpr size_t kMaxJsonBytes = 52428800;
// Deepest nesting of values a JSON text may have, the document itself being
// level 1 (so a number inside 63 arrays is at the limit). Every document
// the node reads comes from a peer or a file; none of them needs more than a
// handful of levels, and deeper texts only serve to exhaust the reader.
inline constexpr int kMaxJsonDepth = 64;

// ---- JSON documents. `key` null means plain text. ----

// Reads and parses the whole file (comments allowed, a leading byte-order
// mark skipped, decrypted first with a key). `out` is emptied first. False
// when the file cannot be read, is larger than kMaxJsonBytes, cannot be
// decrypted or does not parse.
bool LoadJsonFile(Json::Value& out, const std::wstring& path, const AesKey* key = nullptr);

// Reads the whole file as bytes: with a key decrypted and its zero padding
// dropped, without one a leading byte-order mark dropped. Files of 3 bytes or
// less, or larger than kMaxJsonBytes, are refused.
bool ReadTextFile(std::string& out, const std::wstring& path, const AesKey* key = nullptr);

// Writes `value` tab-indented behind a byte-order mark through "<path>.tmp",
// which then replaces `path`; with `mtime` > 0 the file gets that modification
// time. A failed save leaves the previous file untouched.
bool SaveJsonFile(const Json::Value& value, const std::wstring& path, int64_t mtime = 0);

// As SaveJsonFile but on one line; `through_tmp` false writes the target
// directly; with a key no byte-order mark is written and the text, zero-padded
// by 16 to 31 bytes to a multiple of 16, is AES-encrypted.
bool SaveJsonFileEx(const Json::Value& value, const std::wstring& path, bool through_tmp,
                    int64_t mtime, const AesKey* key);

// Prints `value` (tab-indented or on one line); with a key the result is the
// padded, encrypted bytes. False for an empty or oversized text.
bool JsonToString(std::string& out, const Json::Value& value, const AesKey* key, bool indented);

// How a JSON text was read.
enum class JsonRead : uint8_t {
  kParsed,
  kMalformed,  // not JSON (or not decryptable)
  kTooDeep,    // nested beyond kMaxJsonDepth: a hostile text, not a damaged one
};

// Parses `text` (decrypted first with a key; its length must then be a
// multiple of 16). `out` is emptied first and stays null on failure.
// Every JSON text the node reads goes through here: the reader is limited to
// kMaxJsonDepth levels and no exception of the JSON library leaves it, so a
// hostile text is a refused text, never a dead process.
JsonRead ReadJsonText(Json::Value& out, std::string_view text, const AesKey* key = nullptr);
// ReadJsonText == kParsed.
bool JsonFromString(Json::Value& out, std::string_view text, const AesKey* key = nullptr);

// ---- File descriptors. ----

// open(path, flags, 0600): the descriptor or -1.
int OpenFile(const std::wstring& path, int flags);
int OpenFile(const std::string& path, int flags);

// Size of an open descriptor, 0 when it cannot be read.
uint64_t FileSizeOf(int fd);

// One read / write call: the count, 0 on error.
size_t ReadFd(int fd, void* buf, size_t len);
size_t WriteFd(int fd, const void* buf, size_t len);

// Reads / writes until `len` bytes moved, end of file, or an error; returns
// the count moved (short only at end of file or on error).
size_t ReadFdFull(int fd, void* buf, size_t len);
bool WriteFdFull(int fd, const void* buf, size_t len);

// The same over `count` buffers with readv / writev, resuming after a
// partial transfer; `iov` is consumed (its entries are changed). The read
// returns the bytes read (short only at end of file or on error); the write
// is false when the file took less (a full disk) or failed.
size_t ReadVecFull(int fd, struct iovec* iov, int count);
bool WriteVecFull(int fd, struct iovec* iov, int count);
// Moves `iov` past the first `done` bytes of its `count` buffers (into a
// buffer cut short, when the bytes end inside one); returns the buffers left.
int SkipVecDone(struct iovec*& iov, int count, size_t done);

// One lseek: the new offset or -1.
int64_t SeekFd(int fd, int64_t offset, int whence);

// The path an open descriptor names (from /proc/self/fd), empty on failure.
std::wstring PathOfFd(int fd);

// Sets the open file's access time to now and its modification time to
// `mtime` (seconds since 1970).
bool SetFileTime(int fd, int64_t mtime);

// ---- Paths. ----

// Copies `source` over `target` (created 0600) with the source's modification
// time. Equal paths succeed at once. False when either file cannot be opened
// or a read or write fails.
bool CopyFile(const std::wstring& target, const std::wstring& source);

bool DeleteFile(const std::wstring& path);
bool RenameFile(const std::wstring& from, const std::wstring& to);

// mkdir 0700: true when created or already a directory.
bool MakeDir(const std::wstring& path);
bool RemoveDir(const std::wstring& path);
bool DirExists(const std::wstring& path);

// Deletes every regular file and symbolic link under `dir` (with or without a
// trailing '/'), recursing into subdirectories (never following links) and
// removing them; with `remove_self` the directory itself goes too. True when
// everything was removed.
bool EmptyDir(const std::wstring& dir, bool remove_self);

// The running executable's directory (ending in '/') and file name.
bool ExeDir(std::wstring& dir, std::wstring& name);

// Runs argv[0] (looked up in PATH) with the given arguments, no shell, and
// returns its standard output in `out`. False when it cannot be started;
// `*exit_status` (when given) receives its exit status.
bool RunCommand(const std::vector<std::string>& argv, std::string& out, int* exit_status = nullptr);

// Turns every '\\' into '/'.
std::wstring SlashPath(std::wstring_view path);
std::string SlashPath(std::string_view path);

// ---- Directory listing. ----

// Walks the entries of one directory: FindFirst(L"/dir/*.*"), then Next()
// until false; Close() or the destructor ends it. Not copyable.
class OxFindFile {
 public:
  OxFindFile() = default;
  ~OxFindFile();
  OxFindFile(const OxFindFile&) = delete;
  OxFindFile& operator=(const OxFindFile&) = delete;

  // Opens the directory part of `pattern` (up to its last '/'); the name part
  // is kept but does not filter. False when the directory cannot be opened
  // or has no entry.
  bool FindFirst(const std::wstring& pattern);
  // Moves to the next entry; false at the end.
  bool Next();
  void Close();

  bool IsDots() const;       // "." or ".."
  bool IsHidden() const;     // name begins with '.'
  bool IsDirectory() const;  // from stat; false when stat fails
  uint64_t Size() const;     // from stat; 0 when stat fails
  int64_t ModTime() const;   // from stat; 0 when stat fails
  std::wstring Name() const;
  std::wstring Title() const;  // the name without its last '.' and what follows
  // Directory + name as narrow text.
  std::string FullPath() const;

 private:
  bool StatEntry(struct stat& st) const;

  std::string dir_;
  std::string name_pattern_;
  DIR* stream_ = nullptr;
  std::string entry_;
};
