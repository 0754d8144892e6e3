// POSIX file-system helpers and JSON document I/O (plain or AES-encrypted).
#include "oxlib/fs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>

#include "oxlib/text.h"

// environ is handed to posix_spawnp, so the child gets this process's environment.
extern char** environ;

namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";
constexpr size_t kBomBytes = 3;
// ReadTextFile rejects files shorter than this.
constexpr size_t kMinTextFileBytes = 4;
constexpr size_t kAesBlock = 16;
// These are the sizes of the stack buffers that CopyFile and RunCommand read through.
constexpr size_t kCopyChunk = 8192;
constexpr size_t kCommandChunk = 510;
// Files are created with at most owner read and write, and directories with at most owner access.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
// ReplaceFile writes "<path>.tmp" first and then renames it.
constexpr char kTmpSuffix[] = ".tmp";

// Closes a descriptor when it goes out of scope.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() { Close(); }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  // Setting fd_ to -1 makes a second Close and the destructor do nothing. The return value lets
  // WriteWholeFile and CopyFile fail on an error that close reports.
  bool Close() {
    if (fd_ < 0) return true;
    int rc = close(fd_);
    fd_ = -1;
    return rc == 0;
  }

 private:
  int fd_;
};

bool NarrowPath(const std::wstring& path, std::string& out) {
  // An empty wide path, or one that converts to empty text, counts as a failure, so no system call
  // receives "".
  return !path.empty() && NarrowFromWide(path, out) && !out.empty();
}

// substr clips to the available length, so a file under three bytes simply has no BOM.
bool HasBom(std::string_view bytes) { return bytes.substr(0, kBomBytes) == kBom; }

void DropTrailingZeros(std::string& text) {
  // "{}\0\0" becomes "{}", and text made only of zero bytes becomes empty.
  size_t end = text.find_last_not_of('\0');
  text.resize(end == std::string::npos ? 0 : end + 1);
}

// Reads a whole file of at most kMaxJsonBytes and at least `min_bytes`.
// One read call may return less than asked, so it reads until the file is in.
bool ReadWholeFile(const std::wstring& path, size_t min_bytes, std::string& out) {
  FdGuard fd(OpenFile(path, O_RDONLY));
  if (fd.get() < 0) return false;
  uint64_t size = FileSizeOf(fd.get());
  // The max with 1 rejects an empty file even when min_bytes is 0. A failed fstat reports size 0
  // and fails here too.
  if (size > kMaxJsonBytes || size < std::max<size_t>(min_bytes, 1)) return false;
  std::string bytes(static_cast<size_t>(size), '\0');
  // If the file shrank after fstat, fewer bytes arrive and the read fails. out is replaced only on
  // success.
  if (ReadFdFull(fd.get(), bytes.data(), bytes.size()) != bytes.size()) return false;
  out.swap(bytes);
  return true;
}

bool DecryptInPlace(std::string& bytes, const AesKey& key) {
  // The ciphertext must be whole AES blocks, so an empty or truncated file fails before
  // decryption.
  if (bytes.empty() || bytes.size() % kAesBlock != 0) return false;
  return AesDecrypt(key, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()) == bytes.size();
}

// Zero-pads the text by 16 to 31 bytes to a multiple of 16 and encrypts it.
bool EncryptText(std::string& text, const AesKey& key) {
  // At least one whole block is added. 10 bytes give (10 + 31) / 16 * 16 = 32, 16 bytes give 32
  // and 17 give 48, so zero bytes always follow the text for ParseJson to strip.
  size_t padded = (text.size() + kAesBlock + kAesBlock - 1) / kAesBlock * kAesBlock;
  text.resize(padded, '\0');
  // padded is already a multiple of 16 and is also the capacity, so AesEncrypt adds no further
  // padding.
  return AesEncrypt(key, reinterpret_cast<uint8_t*>(text.data()), padded, padded) == padded;
}

// The one JSON reader: comments allowed and collected, nesting limited. The
// library reports a text nested too deeply by throwing (the only exception
// its reader raises on input); nothing of that may reach a caller.
JsonRead ParseJson(std::string text, Json::Value& out) {
  // out is reset first and reset again on failure, so callers never see a partly built value.
  out = Json::Value();
  // Encryption padding leaves zero bytes behind the document.
  DropTrailingZeros(text);
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["collectComments"] = true;
  builder["stackLimit"] = kMaxJsonDepth;
  JsonRead result = JsonRead::kMalformed;
  try {
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // A false return from parse leaves result as kMalformed.
    if (reader->parse(text.data(), text.data() + text.size(), &out, &errors)) return JsonRead::kParsed;
  } catch (const Json::RuntimeError&) {
    result = JsonRead::kTooDeep;
  } catch (const std::exception&) {
  }
  out = Json::Value();
  return result;
}

std::string PrintJson(const Json::Value& value, bool indented) {
  Json::StreamWriterBuilder builder;
  builder["commentStyle"] = "None";
  // Saved files are tab-indented and compact output has no indentation. commentStyle "None" drops
  // the comments collected on reading.
  builder["indentation"] = indented ? "\t" : "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// The bytes a document is stored as: encrypted with a key, else behind a BOM.
bool EncodeDocument(const Json::Value& value, bool indented, const AesKey* key, bool bom,
                    std::string& out) {
  std::string text = PrintJson(value, indented);
  // Empty output fails, and so does output over kMaxJsonBytes.
  if (text.empty() || text.size() > kMaxJsonBytes) return false;
  if (key != nullptr) {
    if (!EncryptText(text, *key)) return false;
  } else if (bom) {
    text.insert(0, kBom, kBomBytes);
  }
  out.swap(text);
  return true;
}

// Creates or truncates `path` and writes `bytes` (and the time) completely.
bool WriteWholeFile(const std::string& path, std::string_view bytes, int64_t mtime) {
  FdGuard fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
  if (fd.get() < 0) return false;
  if (!WriteFdFull(fd.get(), bytes.data(), bytes.size())) return false;
  // An mtime of 0 or less leaves the modification time that the write set.
  if (mtime > 0 && !SetFileTime(fd.get(), mtime)) return false;
  // fsync runs before close so the bytes are on disk before ReplaceFile renames the file over the
  // target.
  if (fsync(fd.get()) != 0) return false;
  return fd.Close();
}

// Writes the temporary file and renames it over the target, so a failure at
// any step leaves the previous target as it was.
bool ReplaceFile(const std::string& path, std::string_view bytes, int64_t mtime) {
  std::string tmp = path + kTmpSuffix;
  // rename swaps the target in one step. On any failure the temporary file is unlinked and the
  // target is left alone.
  if (WriteWholeFile(tmp, bytes, mtime) && rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

bool SaveDocument(const Json::Value& value, const std::wstring& path, bool through_tmp,
                  int64_t mtime, const AesKey* key, bool indented) {
  std::string narrow;
  std::string bytes;
  // bom is passed as true, but EncodeDocument adds it only when there is no key.
  if (!NarrowPath(path, narrow) || !EncodeDocument(value, indented, key, true, bytes)) return false;
  // With through_tmp false the target is truncated and written directly, so a failure part way can
  // leave it incomplete.
  return through_tmp ? ReplaceFile(narrow, bytes, mtime) : WriteWholeFile(narrow, bytes, mtime);
}

bool SetTimes(int fd, timespec modified) {
  timespec times[2];
  // UTIME_NOW sets the access time to now. Only the modification time takes the given value.
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1] = modified;
  return futimens(fd, times) == 0;
}

bool IsDotName(const char* name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Empties the directory open as `dir_fd` (taken over and closed here).
// Entries are never followed through symbolic links.
bool EmptyDirFd(int dir_fd) {
  DIR* stream = fdopendir(dir_fd);
  if (stream == nullptr) {
    close(dir_fd);
    return false;
  }
  bool ok = true;
  while (dirent* entry = readdir(stream)) {
    if (IsDotName(entry->d_name)) continue;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW reports on a link itself, so a link to a directory is unlinked as a file
    // and not entered.
    if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the entry has become a symbolic link since fstatat.
      int sub = openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // ok comes last so an earlier failure is kept while the remaining entries are still tried.
      // The subdirectory is emptied before unlinkat removes it.
      ok = sub >= 0 && EmptyDirFd(sub) && unlinkat(dir_fd, entry->d_name, AT_REMOVEDIR) == 0 && ok;
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      // Entries of other types, such as FIFOs, sockets and devices, stay in place and do not count
      // as a failure.
      ok = unlinkat(dir_fd, entry->d_name, 0) == 0 && ok;
    }
  }
  // closedir also closes dir_fd, which fdopendir took over.
  closedir(stream);
  return ok;
}

template <typename Char>
std::basic_string<Char> SlashImpl(std::basic_string_view<Char> path) {
  std::basic_string<Char> out(path);
  // "a\\b\\c" becomes "a/b/c".
  std::replace(out.begin(), out.end(), static_cast<Char>('\\'), static_cast<Char>('/'));
  return out;
}

}  // namespace

// ---- JSON documents ----

bool LoadJsonFile(Json::Value& out, const std::wstring& path, const AesKey* key) {
  std::string bytes;
  if (!ReadWholeFile(path, 0, bytes)) return false;
  // The BOM is stripped before decrypting, and EncodeDocument never gives encrypted bytes one.
  if (HasBom(bytes)) bytes.erase(0, kBomBytes);
  if (key != nullptr && !DecryptInPlace(bytes, *key)) return false;
  return ParseJson(std::move(bytes), out) == JsonRead::kParsed;
}

bool ReadTextFile(std::string& out, const std::wstring& path, const AesKey* key) {
  std::string bytes;
  if (!ReadWholeFile(path, kMinTextFileBytes, bytes)) return false;
  if (key != nullptr) {
    if (!DecryptInPlace(bytes, *key)) return false;
    // This removes EncryptText's zero padding, which ParseJson strips by itself for documents.
    DropTrailingZeros(bytes);
  } else if (HasBom(bytes)) {
    bytes.erase(0, kBomBytes);
  }
  out.swap(bytes);
  return true;
}

bool SaveJsonFile(const Json::Value& value, const std::wstring& path, int64_t mtime) {
  // These files always go through a temporary file and are tab-indented, behind a BOM and
  // unencrypted.
  return SaveDocument(value, path, true, mtime, nullptr, true);
}

bool SaveJsonFileEx(const Json::Value& value, const std::wstring& path, bool through_tmp,
                    int64_t mtime, const AesKey* key) {
  // The output is compact, and with a key it is encrypted instead of prefixed with a BOM.
  return SaveDocument(value, path, through_tmp, mtime, key, false);
}

bool JsonToString(std::string& out, const Json::Value& value, const AesKey* key, bool indented) {
  // bom is false, so text built in memory never carries a BOM.
  return EncodeDocument(value, indented, key, false, out);
}

JsonRead ReadJsonText(Json::Value& out, std::string_view text, const AesKey* key) {
  std::string bytes(text);
  // A failed decryption reports kMalformed, never kTooDeep.
  if (key != nullptr && !DecryptInPlace(bytes, *key)) {
    out = Json::Value();
    return JsonRead::kMalformed;
  }
  return ParseJson(std::move(bytes), out);
}

bool JsonFromString(Json::Value& out, std::string_view text, const AesKey* key) {
  return ReadJsonText(out, text, key) == JsonRead::kParsed;
}

// ---- File descriptors ----

int OpenFile(const std::wstring& path, int flags) {
  std::string narrow;
  // An unconvertible or empty path gives -1, the same result as a failed open.
  return NarrowPath(path, narrow) ? OpenFile(narrow, flags) : -1;
}

int OpenFile(const std::string& path, int flags) {
  // O_CLOEXEC on every open keeps descriptors out of children that RunCommand spawns. The mode
  // matters only with O_CREAT.
  return open(path.c_str(), flags | O_CLOEXEC, kFileMode);
}

uint64_t FileSizeOf(int fd) {
  struct stat st;
  // An error and a negative size both give 0, which callers cannot tell apart from an empty file.
  if (fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

size_t ReadFd(int fd, void* buf, size_t len) {
  // An error and end of file both give 0, so callers stop on 0, as CopyFile does.
  ssize_t n = read(fd, buf, len);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t WriteFd(int fd, const void* buf, size_t len) {
  ssize_t n = write(fd, buf, len);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t ReadFdFull(int fd, void* buf, size_t len) {
  auto* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = read(fd, p + done, len - done);
    // EINTR retries. Any other error, or end of file, stops with the count so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool WriteFdFull(int fd, const void* buf, size_t len) {
  const auto* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 counts as failure, so the loop cannot spin.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Skips the entries that are fully done and trims the partly done one, changing iov and the
// entries in place. With lengths 4 and 6 and done 7, one entry of 3 bytes is left, starting 3
// bytes into the second.
int SkipVecDone(struct iovec*& iov, int count, size_t done) {
  while (count > 0 && done >= iov->iov_len) {
    done -= iov->iov_len;
    ++iov;
    --count;
  }
  if (count > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + done;
    iov->iov_len -= done;
  }
  return count;
}

size_t ReadVecFull(int fd, struct iovec* iov, int count) {
  size_t total = 0;
  while (count > 0) {
    ssize_t n = ::readv(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    // The count reaches 0 after the last byte, which ends the loop.
    count = SkipVecDone(iov, count, static_cast<size_t>(n));
  }
  return total;
}

bool WriteVecFull(int fd, struct iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    count = SkipVecDone(iov, count, static_cast<size_t>(n));
  }
  return true;
}

int64_t SeekFd(int fd, int64_t offset, int whence) {
  // An lseek error comes through as -1.
  return static_cast<int64_t>(lseek(fd, static_cast<off_t>(offset), whence));
}

std::wstring PathOfFd(int fd) {
  // On Linux, /proc/self/fd/<n> is a link to the file open on that descriptor.
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  ssize_t n = readlink(link, target, sizeof target);
  // A result that fills the buffer may be truncated, so it counts as a failure. readlink adds no
  // terminator, hence the explicit length.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return {};
  return ToWide(std::string_view(target, static_cast<size_t>(n)));
}

bool SetFileTime(int fd, int64_t mtime) {
  timespec modified{};
  modified.tv_sec = static_cast<time_t>(mtime);
  return SetTimes(fd, modified);
}

// ---- Paths ----

bool CopyFile(const std::wstring& target, const std::wstring& source) {
  // Equal paths return at once, because opening the target with O_TRUNC would otherwise empty the
  // source.
  if (target == source) return true;
  FdGuard in(OpenFile(source, O_RDONLY));
  if (in.get() < 0) return false;
  FdGuard out(OpenFile(target, O_RDWR | O_CREAT | O_TRUNC));
  if (out.get() < 0) return false;
  struct stat st;
  if (fstat(in.get(), &st) != 0) return false;
  char chunk[kCopyChunk];
  uint64_t remaining = static_cast<uint64_t>(st.st_size);
  while (remaining > 0) {
    // The copy reads at most the size fstat reported, so a file that grows meanwhile is cut at its
    // starting size.
    size_t n = ReadFd(in.get(), chunk, static_cast<size_t>(std::min<uint64_t>(remaining, kCopyChunk)));
    if (n == 0) break;
    if (!WriteFdFull(out.get(), chunk, n)) return false;
    remaining -= n;
  }
  // The target takes the source's modification time and gets now as its access time.
  if (!SetTimes(out.get(), st.st_mtim)) return false;
  return out.Close();
}

bool DeleteFile(const std::wstring& path) {
  std::string narrow;
  return NarrowPath(path, narrow) && unlink(narrow.c_str()) == 0;
}

bool RenameFile(const std::wstring& from, const std::wstring& to) {
  std::string a;
  std::string b;
  return NarrowPath(from, a) && NarrowPath(to, b) && rename(a.c_str(), b.c_str()) == 0;
}

bool MakeDir(const std::wstring& path) {
  std::string narrow;
  if (!NarrowPath(path, narrow)) return false;
  if (mkdir(narrow.c_str(), kDirMode) == 0) return true;
  struct stat st;
  // An existing directory counts as success, while an existing entry of another type fails.
  return errno == EEXIST && stat(narrow.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveDir(const std::wstring& path) {
  std::string narrow;
  return NarrowPath(path, narrow) && rmdir(narrow.c_str()) == 0;
}

bool DirExists(const std::wstring& path) {
  std::string narrow;
  if (!NarrowPath(path, narrow)) return false;
  DIR* dir = opendir(narrow.c_str());
  if (dir == nullptr) return false;
  closedir(dir);
  return true;
}

bool EmptyDir(const std::wstring& dir, bool remove_self) {
  std::string narrow;
  if (!NarrowPath(dir, narrow)) return false;
  int fd = open(narrow.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = EmptyDirFd(fd);
  // rmdir runs even if emptying failed, but ok keeps that failure.
  if (remove_self) ok = rmdir(narrow.c_str()) == 0 && ok;
  return ok;
}

bool ExeDir(std::wstring& dir, std::wstring& name) {
  char target[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
  std::string path(target, static_cast<size_t>(n));
  // dir keeps the trailing slash, so "/opt/x/node" gives "/opt/x/" and "node".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  std::wstring wide_dir;
  std::wstring wide_name;
  if (!WideFromNarrow(path.substr(0, slash + 1), wide_dir) ||
      !WideFromNarrow(path.substr(slash + 1), wide_name)) {
    return false;
  }
  dir.swap(wide_dir);
  name.swap(wide_name);
  return true;
}

bool RunCommand(const std::vector<std::string>& argv, std::string& out, int* exit_status) {
  if (argv.empty()) return false;
  int fds[2];
  // The child gets the write end as its stdout through dup2, and the copy is not closed on exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for args[0].
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its own write end, or the read loop would never see end of file.
  close(fds[1]);
  FdGuard reader(fds[0]);
  // reader is guarded before this check, so the read end is closed on the failure path too.
  if (rc != 0) return false;
  std::string output;
  char chunk[kCommandChunk];
  while (size_t n = ReadFdFull(reader.get(), chunk, sizeof chunk)) {
    output.append(chunk, n);
    // ReadFdFull returns short only at end of file or on an error, so a partial chunk ends the
    // reading.
    if (n < sizeof chunk) break;
  }
  int status = 0;
  // waitpid is retried on EINTR so the child is always reaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that did not exit normally, such as one killed by a signal, reports -1.
  if (exit_status != nullptr) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.swap(output);
  return true;
}

std::wstring SlashPath(std::wstring_view path) { return SlashImpl(path); }
std::string SlashPath(std::string_view path) { return SlashImpl(path); }

// ---- Directory listing ----

OxFindFile::~OxFindFile() { Close(); }

bool OxFindFile::FindFirst(const std::wstring& pattern) {
  Close();
  std::string narrow;
  if (!NarrowPath(pattern, narrow)) return false;
  // Backslashes become slashes, so "dir\\*.*" splits into the directory "dir/" and the pattern
  // "*.*".
  narrow = SlashPath(std::string_view(narrow));
  size_t slash = narrow.rfind('/');
  dir_ = slash == std::string::npos ? std::string() : narrow.substr(0, slash + 1);
  name_pattern_ = slash == std::string::npos ? narrow : narrow.substr(slash + 1);
  // "*.*" is stored as an empty pattern.
  if (name_pattern_ == "*.*") name_pattern_.clear();
  stream_ = opendir(dir_.c_str());
  if (stream_ == nullptr) return false;
  // FindFirst stops at the first entry, which may be "." or ".."; IsDots tells those apart.
  if (Next()) return true;
  Close();
  return false;
}

bool OxFindFile::Next() {
  if (stream_ == nullptr) return false;
  dirent* entry = readdir(stream_);
  // At the end entry_ is cleared, so Name reports empty and the stat-based getters report 0.
  if (entry == nullptr) {
    entry_.clear();
    return false;
  }
  entry_ = entry->d_name;
  return true;
}

void OxFindFile::Close() {
  if (stream_ != nullptr) closedir(stream_);
  stream_ = nullptr;
  entry_.clear();
}

bool OxFindFile::IsDots() const { return entry_ == "." || entry_ == ".."; }

bool OxFindFile::IsHidden() const { return !entry_.empty() && entry_[0] == '.'; }

// Each getter calls stat afresh. stat follows links, so a link to a directory counts as a
// directory here, unlike in EmptyDirFd.
bool OxFindFile::StatEntry(struct stat& st) const {
  return !entry_.empty() && stat(FullPath().c_str(), &st) == 0;
}

bool OxFindFile::IsDirectory() const {
  struct stat st;
  return StatEntry(st) && S_ISDIR(st.st_mode);
}

uint64_t OxFindFile::Size() const {
  struct stat st;
  return StatEntry(st) ? static_cast<uint64_t>(st.st_size) : 0;
}

int64_t OxFindFile::ModTime() const {
  struct stat st;
  return StatEntry(st) ? static_cast<int64_t>(st.st_mtime) : 0;
}

std::wstring OxFindFile::Name() const { return ToWide(entry_); }

std::wstring OxFindFile::Title() const {
  // "a.tar.gz" gives "a.tar", a name without a dot stays whole, and ".bashrc" gives empty.
  size_t dot = entry_.rfind('.');
  return ToWide(dot == std::string::npos ? std::string_view(entry_)
                                          : std::string_view(entry_).substr(0, dot));
}

// dir_ keeps its trailing slash, so no separator is added.
std::string OxFindFile::FullPath() const { return dir_ + entry_; }
