// Fixture of the file-service integration tests: a node with a logged-in
// center and one bound PC client, and helpers to place and read files in the
// node's store, send fetches and stores and collect what comes back.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "integration/node_fixture.h"
#include "oxlib/guid.h"
#include "protocol/pkg_trans.h"

namespace testsupport {
namespace filetest {

inline constexpr uint32_t kUser = 10001;
inline constexpr uint32_t kOtherNodeId = 1234;
inline constexpr uint32_t kCenterSender = 1024;
inline constexpr uint64_t kStamp = 1600000000;
inline constexpr uint8_t kTypeSys = 1;   // "sys/" store
inline constexpr uint8_t kTypeFile = 8;  // "file/" store, with the stored-name header
inline constexpr uint8_t kTypeOrg = 3;
inline constexpr uint8_t kTypeUser = 2;   // "user/<id mod 100>/<id>/"
inline constexpr uint8_t kTypeShare = 7;  // "sharefile/<id mod 100>/<id>/"
inline constexpr uint8_t kTypeTmp = 9;    // "tmp/", fanned out by the name's end
inline constexpr char kOtherKeeper[] = "ABCDEF0123456789ABCDEF0123456789";
inline constexpr char kOrgGuid[] = "0123456789ABCDEF0123456789ABCDEF";

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i + seed) % 251);
  return out;
}

inline OxGuid Guid(const char* text) {
  OxGuid g;
  GuidFromText(g, std::string(text));
  return g;
}

class FileFixture : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    if (HasFatalFailure()) return;
    center_ = BringUpCenter();
    ASSERT_TRUE(center_);
    client_ = Online(*center_, kUser);
    ASSERT_TRUE(client_);
  }

  std::string Path(const std::string& rel) const { return node_->data_dir() + rel; }

  void WriteNodeFile(const std::string& rel, const std::vector<uint8_t>& bytes) {
    std::ofstream out(Path(rel), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  std::vector<uint8_t> ReadNodeFile(const std::string& rel) const {
    const std::string text = ReadWholeFile(Path(rel));
    return std::vector<uint8_t>(text.begin(), text.end());
  }

  PcsPkg_TransFile Request(uint8_t method, uint8_t type, const std::wstring& name,
                           const OxGuid& keeper) {
    PcsPkg_TransFile t;
    t.tMethod = method;
    t.tType = type;
    t.tId = NewGuid();
    t.tKeeper = keeper;
    t.fName = name;
    t.h.s = kUser;
    t.h.r = center_->node_id();
    return t;
  }

  OxGuid NodeGuid() const { return Guid(node_->node_gid().c_str()); }

  std::optional<PcsPkg_TransFile> ExpectAnswer() {
    auto frame = client_->ExpectCmd(kCmdTransFile, kExpectWait);
    if (!frame) return std::nullopt;
    PcsPkg_TransFile t;
    if (!DecodeFrame(*frame, t)) return std::nullopt;
    return t;
  }

  // Receives pieces until `total` bytes came; their offsets and lengths are
  // recorded.
  std::vector<uint8_t> ReceivePieces(size_t total, std::vector<uint64_t>* offsets = nullptr,
                                     std::vector<uint16_t>* lengths = nullptr) {
    std::vector<uint8_t> bytes;
    while (bytes.size() < total) {
      auto frame = client_->ExpectCmd(kCmdTransData, kExpectWait);
      if (!frame) break;
      PcsPkg_TransData d;
      if (!DecodeFrame(*frame, d)) break;
      EXPECT_TRUE(d.IsReply());
      EXPECT_EQ(d.h.r, kUser);
      if (offsets) offsets->push_back(d.fOffset);
      if (lengths) lengths->push_back(d.fLength);
      bytes.insert(bytes.end(), d.data(), d.data() + d.fLength);
    }
    return bytes;
  }

  // Names in the node's directory `rel` that end in the temporary suffix.
  std::vector<std::string> TemporariesIn(const std::string& rel) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Path(rel), ec)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with("._tmp_")) out.push_back(name);
    }
    return out;
  }

  bool Exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(Path(rel).c_str(), &st) == 0;
  }

  // Polls until the node's file `rel` holds exactly `bytes`.
  bool WaitForContent(const std::string& rel, const std::vector<uint8_t>& bytes) {
    return WaitUntil([&] { return ReadNodeFile(rel) == bytes; }, kExpectWait);
  }

  // Polls until the node's file `rel` has `size` bytes.
  bool WaitForFile(const std::string& rel, size_t size) {
    const std::string path = Path(rel);
    return WaitUntil(
        [&] {
          struct stat st {};
          return ::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == size;
        },
        kExpectWait);
  }

  // Announces a store of `content` and sends its pieces at `offsets`; the
  // announcement is returned for more pieces later.
  PcsPkg_TransFile SendStore(uint8_t type, const std::wstring& name,
                             const std::vector<uint8_t>& content,
                             const std::vector<size_t>& offsets, PcClient* client = nullptr,
                             const std::string& param = "") {
    PcClient& c = client != nullptr ? *client : *client_;
    PcsPkg_TransFile store = Request(kTransStore, type, name, NodeGuid());
    store.h.s = c.uid();
    store.tParam = param;
    store.tSize = store.fSize = content.size();
    store.fTime = kStamp;
    EXPECT_TRUE(SendPkg(c.conn(), store));
    SendPieces(store, content, offsets, c);
    return store;
  }

  // The piece of `content` at `off` (up to 4096 bytes) for the transfer `t`,
  // sent by `c`.
  PcsPkg_TransData Piece(const PcsPkg_TransFile& t, const std::vector<uint8_t>& content,
                         size_t off, PcClient& c) {
    PcsPkg_TransData d;
    d.tId = t.tId;
    d.h.s = c.uid();
    d.h.r = center_->node_id();
    d.fOffset = off;
    d.SetData(content.data() + off, std::min<size_t>(4096, content.size() - off));
    return d;
  }

  // Sends pieces of `content` for the transfer `t` at `offsets`, one write each.
  void SendPieces(const PcsPkg_TransFile& t, const std::vector<uint8_t>& content,
                  const std::vector<size_t>& offsets, PcClient& c) {
    for (size_t off : offsets) {
      PcsPkg_TransData d = Piece(t, content, off, c);
      EXPECT_TRUE(SendPkg(c.conn(), d));
    }
  }

  std::unique_ptr<TestCenter> center_;
  std::unique_ptr<PcClient> client_;
};

}  // namespace filetest
}  // namespace testsupport
