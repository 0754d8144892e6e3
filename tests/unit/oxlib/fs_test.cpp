// File-system helpers and JSON documents on a private temporary directory.
#include "oxlib/fs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "oxlib/keys.h"
#include "oxlib/text.h"

namespace {

namespace stdfs = std::filesystem;

// The UTF-8 byte-order mark.
const std::string kBom = "\xEF\xBB\xBF";

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, giving each test its own directory, which TearDown
    // removes with everything inside it.
    std::string pattern = ::testing::TempDir() + "oxfs_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + name; }
  std::wstring WPath(const std::string& name) const { return ToWide(Path(name)); }

  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // lstat does not follow links, so a symbolic link counts as present even after its target is
  // gone.
  bool Exists(const std::string& name) const {
    struct stat st;
    return lstat(Path(name).c_str(), &st) == 0;
  }
  static int64_t MTime(const std::string& path) {
    struct stat st;
    // -1 when the path cannot be stat'ed.
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    // Permission bits only; 0 when the path is missing.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string dir_;
};

TEST_F(FsTest, ConfigurationWithBomAndCommentsLoads) {
  // A byte-order mark, a line comment and a block comment, all of which the loader must accept.
  Write("node.cfg", kBom +
                        "// written by hand\n{\n\t\"debug\" : 1, /* on */\n"
                        "\t\"port_tcp_login\" : 5055\n}\n");
  Json::Value cfg;
  ASSERT_TRUE(LoadJsonFile(cfg, WPath("node.cfg")));
  EXPECT_EQ(cfg["debug"].asUInt(), 1u);
  EXPECT_EQ(cfg["port_tcp_login"].asUInt(), 5055u);
}

TEST_F(FsTest, SmallAndBrokenFiles) {
  struct Case {
    std::string bytes;
    bool read_text;
    bool load_json;
  };
  // ReadTextFile refuses files shorter than 4 bytes ("[1]", "abc", empty), while LoadJsonFile
  // parses any length. A truncated document still reads as text but fails to load.
  const Case cases[] = {
      {"[1]", false, true},   // 3 bytes: too short for text, still a document
      {"abc", false, false},
      {"[12]", true, true},
      {kBom + "{}", true, true},
      {"{\"a\":", true, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    Write("f", c.bytes);
    // Both outputs are prefilled so the test can see what each reader writes.
    std::string text = "stale";
    Json::Value value = 5;
    EXPECT_EQ(ReadTextFile(text, WPath("f")), c.read_text) << "'" << c.bytes << "'";
    EXPECT_EQ(LoadJsonFile(value, WPath("f")), c.load_json) << "'" << c.bytes << "'";
    if (c.read_text) {
      // Text that was read comes back without the byte-order mark.
      EXPECT_EQ(text.find(kBom), std::string::npos);
    }
  }
  Json::Value value;
  EXPECT_FALSE(LoadJsonFile(value, WPath("missing")));
}

TEST_F(FsTest, SaveWithTimeKeepsItAndLeavesNoTemporary) {
  Json::Value doc;
  doc["name"] = "n\u00e4me";
  doc["list"].append(1);
  const int64_t when = 1600000000;
  // The stamp passed here becomes the file's modification time.
  ASSERT_TRUE(SaveJsonFile(doc, WPath("doc.json"), when));
  EXPECT_EQ(MTime(Path("doc.json")), when);
  // By this check and the next test, the document goes through "doc.json.tmp", which is gone after
  // a successful save.
  EXPECT_FALSE(Exists("doc.json.tmp"));
  EXPECT_EQ(Mode(Path("doc.json")), 0600u);
  std::string bytes = Read("doc.json");
  // The saved file starts with the byte-order mark and is tab-indented.
  EXPECT_EQ(bytes.substr(0, 3), kBom);
  EXPECT_NE(bytes.find("\n\t\""), std::string::npos) << "tab-indented";

  Json::Value back;
  ASSERT_TRUE(LoadJsonFile(back, WPath("doc.json")));
  EXPECT_EQ(back, doc);
}

TEST_F(FsTest, FailedSaveLeavesThePreviousFile) {
  Json::Value old_doc;
  old_doc["v"] = 1;
  ASSERT_TRUE(SaveJsonFile(old_doc, WPath("doc.json")));
  const std::string before = Read("doc.json");
  // A directory in the temporary file's place makes the write fail.
  ASSERT_EQ(mkdir(Path("doc.json.tmp").c_str(), 0700), 0);
  Json::Value new_doc;
  new_doc["v"] = 2;
  EXPECT_FALSE(SaveJsonFile(new_doc, WPath("doc.json")));
  // The failed save leaves the earlier file byte for byte.
  EXPECT_EQ(Read("doc.json"), before);

  // A missing parent directory also makes the save fail.
  EXPECT_FALSE(SaveJsonFile(new_doc, WPath("no/such/dir/doc.json")));
}

TEST_F(FsTest, EncryptedDocumentsPadByAtLeastOneBlock) {
  const AesKey key = DefaultProtocolKeys().packet_key;
  struct Case {
    size_t text_bytes;
    size_t file_bytes;
  };
  // The file size is the text plus 16 to 31 bytes of padding, rounded to a multiple of 16: 32 + 16
  // = 48, 33 + 31 = 64, 2 + 30 = 32, 47 + 17 = 64.
  const Case cases[] = {{32, 48}, {33, 64}, {2, 32}, {47, 64}};
  for (const Case& c : cases) {
    // A string of n - 2 x's serializes to exactly n bytes once its two quotes are added.
    Json::Value doc = std::string(c.text_bytes - 2, 'x');  // the quotes make up the rest
    std::string plain;
    ASSERT_TRUE(JsonToString(plain, doc, nullptr, false));
    ASSERT_EQ(plain.size(), c.text_bytes);

    ASSERT_TRUE(SaveJsonFileEx(doc, WPath("enc"), true, 0, &key));
    std::string stored = Read("enc");
    EXPECT_EQ(stored.size(), c.file_bytes) << c.text_bytes;
    EXPECT_NE(stored.substr(0, 3), kBom) << "no byte-order mark in front of ciphertext";

    Json::Value back;
    ASSERT_TRUE(LoadJsonFile(back, WPath("enc"), &key));
    EXPECT_EQ(back, doc);
    std::string text;
    ASSERT_TRUE(ReadTextFile(text, WPath("enc"), &key));
    // Reading with the key returns the text without the padding zeros.
    EXPECT_EQ(text, plain) << "padding is not part of the text";

    std::string encrypted;
    ASSERT_TRUE(JsonToString(encrypted, doc, &key, false));
    // Encrypting in memory gives the same bytes as the saved file.
    EXPECT_EQ(encrypted, stored);
    ASSERT_TRUE(JsonFromString(back, encrypted, &key));
    EXPECT_EQ(back, doc);
  }
}

TEST_F(FsTest, EncryptedInputOfWrongShapeFails) {
  const AesKey key = DefaultProtocolKeys().packet_key;
  Json::Value out = 1;
  // 17 bytes are not a multiple of 16, so the input fails and the output is set to null. The
  // 20-byte file fails the same way for both readers.
  EXPECT_FALSE(JsonFromString(out, std::string(17, 'a'), &key));
  EXPECT_TRUE(out.isNull());
  Write("odd", std::string(20, 'a'));
  EXPECT_FALSE(LoadJsonFile(out, WPath("odd"), &key));
  std::string text;
  EXPECT_FALSE(ReadTextFile(text, WPath("odd"), &key));
}

TEST_F(FsTest, DirectWriteAndCompactForm) {
  Json::Value doc;
  doc["a"] = 1;
  doc["b"] = "c";
  ASSERT_TRUE(SaveJsonFileEx(doc, WPath("plain.json"), false, 0, nullptr));
  // This call writes compact text, with the byte-order mark still in front.
  EXPECT_EQ(Read("plain.json"), kBom + "{\"a\":1,\"b\":\"c\"}");
  std::string indented;
  ASSERT_TRUE(JsonToString(indented, doc, nullptr, true));
  // The indented form uses tabs and " : " between key and value.
  EXPECT_EQ(indented, "{\n\t\"a\" : 1,\n\t\"b\" : \"c\"\n}");
  Json::Value back;
  ASSERT_TRUE(JsonFromString(back, indented));
  EXPECT_EQ(back, doc);
  EXPECT_FALSE(JsonFromString(back, "{\"a\""));
}

// Concatenates n copies of piece; n <= 0 gives empty text.
std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// A number inside `n` nested arrays: a value nested n + 1 levels deep.
std::string NestedArrays(int n) { return Repeat("[", n) + "1" + Repeat("]", n); }

// Every reader of a document (text, file, encrypted text) refuses a text
// nested deeper than kMaxJsonDepth without throwing, leaves the value null,
// and still reads a text nested exactly that deep.
TEST_F(FsTest, NestingBeyondTheLimitIsRefusedByEveryReader) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  // NestedArrays(n) is n + 1 levels deep, so kMaxJsonDepth arrays go one level past the limit, and
  // kMaxJsonDepth - 1 arrays sit exactly at it. The objects case stacks kMaxJsonDepth - 1 objects
  // around a value. Deep text behind a comment or inside an object must be refused just the same.
  const Case cases[] = {
      {"4000 opening brackets", Repeat("[", 4000), false},
      {"2000 nested objects", Repeat("{\"a\":", 2000) + "1" + Repeat("}", 2000), false},
      {"deep array inside an object",
       "{\"t\":{\"wnd\":1,\"recver\":" + NestedArrays(3000) + "}}", false},
      {"deep nesting behind a comment", "// note\n" + NestedArrays(500), false},
      {"one level past the limit", NestedArrays(kMaxJsonDepth), false},
      {"exactly at the limit", NestedArrays(kMaxJsonDepth - 1), true},
      {"objects at the limit",
       Repeat("{\"a\":", kMaxJsonDepth - 1) + "1" + Repeat("}", kMaxJsonDepth - 1), true},
  };
  const AesKey key = DefaultProtocolKeys().packet_key;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Prefilled with 5, so a null afterwards shows the reader cleared it.
    Json::Value out = 5;
    EXPECT_EQ(JsonFromString(out, c.text), c.parses);
    EXPECT_EQ(out.isNull(), !c.parses);

    // The byte-order mark is added, as files are written.
    Write("deep.json", kBom + c.text);
    out = 5;
    EXPECT_EQ(LoadJsonFile(out, WPath("deep.json")), c.parses);
    EXPECT_EQ(out.isNull(), !c.parses);

    std::string sealed = c.text;  // zero-padded by 16 to 31 bytes, as the writer does
    // (n + 31) / 16 * 16 adds 16 to 31 zero bytes: 20 bytes become 48.
    sealed.resize((sealed.size() + 31) / 16 * 16, '\0');
    ASSERT_EQ(AesEncrypt(key, reinterpret_cast<uint8_t*>(sealed.data()), sealed.size(), sealed.size()),
              sealed.size());
    out = 5;
    EXPECT_EQ(JsonFromString(out, sealed, &key), c.parses);
    EXPECT_EQ(out.isNull(), !c.parses);
  }
}

// The read end of a sequenced-packet socket holding the records "abc", "de"
// and "fgh" and then the end of the stream; -1 when it cannot be made. Each
// read returns one record, so reads come back short.
int ThreeRecords() {
  int fds[2];
  // SOCK_SEQPACKET keeps record boundaries, so each read returns at most one record.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return -1;
  for (const char* part : {"abc", "de", "fgh"}) {
    // On a short or failed write, the read end is closed and -1 is returned through fds[0].
    if (write(fds[1], part, strlen(part)) != static_cast<ssize_t>(strlen(part))) {
      close(fds[0]);
      fds[0] = -1;
      break;
    }
  }
  // Closing the write end makes the reader see end of stream after the three records.
  close(fds[1]);
  return fds[0];
}

TEST(ReadFdFull, GathersShortReads) {
  // Each read of a sequenced-packet socket returns one record, so reading
  // three records' worth takes three calls.
  const int fd = ThreeRecords();
  ASSERT_GE(fd, 0);
  char buf[16] = {};
  // 3 + 2 + 3 = 8 bytes, gathered over three reads.
  EXPECT_EQ(ReadFdFull(fd, buf, 8), 8u);
  EXPECT_EQ(std::string(buf, 8), "abcdefgh");
  EXPECT_EQ(ReadFdFull(fd, buf, 8), 0u) << "end of stream";
  close(fd);
}

TEST(ReadVecFull, ResumesShortReadsAcrossBuffersAndStopsAtTheEnd) {
  // One record per read: the reads end in the middle of a buffer and across
  // buffer boundaries.
  const int fd = ThreeRecords();
  ASSERT_GE(fd, 0);
  char a[2], b[4], c[4];
  // 10 bytes of room for 8 bytes of data. "abc" fills a and starts b, "de" continues b, and "fgh"
  // finishes b and puts "gh" in c, whose last two bytes stay unfilled.
  struct iovec iov[] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
  EXPECT_EQ(ReadVecFull(fd, iov, 3), 8u) << "short only at the end of the stream";
  EXPECT_EQ(std::string(a, 2) + std::string(b, 4) + std::string(c, 2), "abcdefgh");
  close(fd);
}

TEST_F(FsTest, WriteVecFullWritesEveryBufferOrFails) {
  const std::string path = Path("vec.bin");
  const int fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GE(fd, 0);
  // The empty middle buffer contributes nothing; the file must equal the other two buffers joined.
  std::string parts[3] = {std::string(70000, 'x'), "", std::string(5, 'y')};
  struct iovec iov[3];
  for (int i = 0; i < 3; ++i) iov[i] = {parts[i].data(), parts[i].size()};
  EXPECT_TRUE(WriteVecFull(fd, iov, 3));
  close(fd);
  std::ifstream in(path, std::ios::binary);
  const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, parts[0] + parts[2]);
  struct iovec one = {parts[2].data(), parts[2].size()};
  // An invalid descriptor makes the call report failure.
  EXPECT_FALSE(WriteVecFull(-1, &one, 1));
}

TEST_F(FsTest, CopyKeepsContentAndModificationTime) {
  std::string content(20000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  Write("src", content);
  int fd = OpenFile(Path("src"), O_RDWR);
  ASSERT_GE(fd, 0);
  // Sets the modification time through the open descriptor; PathOfFd maps the descriptor back to
  // the path it was opened with.
  ASSERT_TRUE(SetFileTime(fd, 1500000000));
  EXPECT_EQ(FileSizeOf(fd), content.size());
  EXPECT_EQ(PathOfFd(fd), WPath("src"));
  close(fd);

  Write("dst", std::string(30000, 'z'));
  // The destination comes first. The copy carries over the source's content and its modification
  // time.
  ASSERT_TRUE(CopyFile(WPath("dst"), WPath("src")));
  EXPECT_EQ(Read("dst"), content) << "a longer old target is truncated";
  EXPECT_EQ(MTime(Path("dst")), 1500000000);
  ASSERT_TRUE(CopyFile(WPath("fresh"), WPath("src")));
  // A newly created target gets mode 0600.
  EXPECT_EQ(Mode(Path("fresh")), 0600u);

  // Copying a file onto itself reports success. A missing source or destination directory fails.
  EXPECT_TRUE(CopyFile(WPath("src"), WPath("src")));
  EXPECT_FALSE(CopyFile(WPath("dst2"), WPath("missing")));
  EXPECT_FALSE(CopyFile(WPath("no/dir/dst"), WPath("src")));
}

TEST_F(FsTest, EmptyDirStaysInsideAndKeepsLinkTargets) {
  // Everything is rebuilt on each pass, because the second EmptyDir of the previous pass removed
  // the tree.
  for (bool trailing_slash : {true, false}) {
    SCOPED_TRACE(trailing_slash ? "with '/'" : "without '/'");
    ASSERT_TRUE(MakeDir(WPath("tree")));
    ASSERT_TRUE(MakeDir(WPath("tree/sub")));
    ASSERT_TRUE(MakeDir(WPath("outside")));
    Write("tree/a", "1");
    Write("tree/sub/b", "2");
    Write("outside/keep", "3");
    // A file beside the directory whose name starts with the directory's:
    // joining names without a separator would hit it.
    Write("treea", "4");
    ASSERT_EQ(symlink(Path("outside").c_str(), Path("tree/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(Path("outside/keep").c_str(), Path("tree/sub/filelink").c_str()), 0);

    std::wstring dir = WPath(trailing_slash ? "tree/" : "tree");
    // false empties the directory but keeps it; the later true call removes it as well.
    EXPECT_TRUE(EmptyDir(dir, false));
    EXPECT_TRUE(Exists("tree"));
    for (const char* gone : {"tree/a", "tree/sub", "tree/dirlink"}) EXPECT_FALSE(Exists(gone)) << gone;
    EXPECT_TRUE(Exists("outside/keep")) << "links are removed, never followed";
    EXPECT_TRUE(Exists("treea"));

    EXPECT_TRUE(EmptyDir(dir, true));
    EXPECT_FALSE(Exists("tree"));
    stdfs::remove_all(Path("outside"));
    stdfs::remove(Path("treea"));
  }
  // A missing directory reports failure.
  EXPECT_FALSE(EmptyDir(WPath("missing"), true));
}

TEST_F(FsTest, DirectoriesAndFiles) {
  EXPECT_TRUE(MakeDir(WPath("d")));
  EXPECT_TRUE(MakeDir(WPath("d"))) << "already there counts";
  // A created directory has no group or other permission bits.
  EXPECT_EQ(Mode(Path("d")) & 0077, 0u);
  EXPECT_TRUE(DirExists(WPath("d")));
  Write("file", "x");
  EXPECT_FALSE(MakeDir(WPath("file"))) << "a file in the way is not a directory";
  EXPECT_FALSE(DirExists(WPath("file")));
  EXPECT_TRUE(RenameFile(WPath("file"), WPath("d/moved")));
  EXPECT_TRUE(DeleteFile(WPath("d/moved")));
  EXPECT_FALSE(DeleteFile(WPath("d/moved")));
  EXPECT_TRUE(RemoveDir(WPath("d")));
  EXPECT_FALSE(DirExists(WPath("d")));
  EXPECT_EQ(OpenFile(std::wstring(L"/tmp/\u00E4"), O_RDONLY), -1)
      << "a path that cannot be converted is not opened";
}

TEST_F(FsTest, FindFileListsEveryEntry) {
  ASSERT_TRUE(MakeDir(WPath("sub")));
  Write("a.txt", "12345");
  Write(".hidden", "");
  Write("archive.tar.gz", "");
  OxFindFile find;
  // "*.*" matches every entry, names without a dot and "." and ".." included, as the expected set
  // below shows.
  ASSERT_TRUE(find.FindFirst(ToWide(SlashPath(dir_) + "*.*")));
  std::set<std::wstring> names;
  // guard caps the loop at 100 entries, so a Next that never ends cannot hang the test.
  int guard = 0;
  do {
    names.insert(find.Name());
    std::wstring name = find.Name();
    if (name == L"a.txt") {
      EXPECT_EQ(find.Size(), 5u);
      // Title drops only the last extension ("archive.tar.gz" becomes "archive.tar"), and a name
      // with no extension is kept whole.
      EXPECT_EQ(find.Title(), L"a");
      EXPECT_GT(find.ModTime(), 0);
      EXPECT_FALSE(find.IsDirectory());
    } else if (name == L"sub") {
      EXPECT_TRUE(find.IsDirectory());
      EXPECT_EQ(find.Title(), L"sub");
    } else if (name == L"archive.tar.gz") {
      EXPECT_EQ(find.Title(), L"archive.tar");
    } else if (name == L".hidden") {
      // A leading dot makes an entry hidden, but only "." and ".." count as dots.
      EXPECT_TRUE(find.IsHidden());
      EXPECT_FALSE(find.IsDots());
    } else {
      EXPECT_TRUE(find.IsDots()) << ToNarrow(name);
    }
  } while (find.Next() && ++guard < 100);
  EXPECT_EQ(names, (std::set<std::wstring>{L".", L"..", L"a.txt", L"sub", L".hidden",
                                           L"archive.tar.gz"}));
  find.Close();
  // After Close, Next reports no more entries.
  EXPECT_FALSE(find.Next());
  EXPECT_FALSE(find.FindFirst(WPath("missing/*.*")));
}

TEST(Paths, SlashesAndExecutable) {
  // Backslashes become forward slashes; existing slashes are kept.
  EXPECT_EQ(SlashPath(std::string_view("a\\b\\c/d")), "a/b/c/d");
  EXPECT_EQ(SlashPath(std::wstring_view(L"\\x\\")), L"/x/");
  std::wstring dir;
  std::wstring name;
  // ExeDir splits the running program's path into a directory ending in '/' and a file name.
  ASSERT_TRUE(ExeDir(dir, name));
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), L'/');
  EXPECT_FALSE(name.empty());
  EXPECT_TRUE(stdfs::exists(ToNarrow(dir + name)));
}

TEST(RunCommand, ArgumentsReachTheProgramUninterpreted) {
  std::string out;
  int status = -1;
  // Arguments go to the program as given, with no shell between, so spaces, ';', $(...) and
  // backticks print literally.
  ASSERT_TRUE(RunCommand({"printf", "%s", "a b;c $(id) `id`"}, out, &status));
  EXPECT_EQ(out, "a b;c $(id) `id`");
  EXPECT_EQ(status, 0);

  ASSERT_TRUE(RunCommand({"head", "-c", "2000", "/dev/zero"}, out, &status));
  EXPECT_EQ(out.size(), 2000u) << "output longer than one read piece is kept whole";

  // A nonzero exit still counts as run, with the status reported. A missing program or an empty
  // argument list fails.
  ASSERT_TRUE(RunCommand({"false"}, out, &status));
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(RunCommand({"no-such-program-imnode"}, out, &status));
  EXPECT_FALSE(RunCommand({}, out, &status));
}

}  // namespace
