// Replays the fuzz seed corpus (tests/data/frames) through everything the
// fuzzer exercises, so every reader runs on every test run under the
// sanitizers; and checks that the seeds are what they claim to be, since
// they were assembled by hand outside the code under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/frame_fuzz.h"
#include "oxlib/digest.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

fs::path CorpusDir() { return fs::path(IMNODE_TEST_DATA) / "frames"; }

// Reads the whole file as raw bytes. A file that fails to open yields an empty vector, which the
// test then rejects.
Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only regular files count. Sorting the paths fixes the run order, since directory_iterator
// promises no order.
std::vector<fs::path> Seeds() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(CorpusDir()))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FrameCorpus, EverySeedIsAValidFrameAndSurvivesTheFuzzPath) {
  std::vector<fs::path> seeds = Seeds();
  // At least five seeds must be present, which also catches a wrong or empty corpus folder.
  ASSERT_GE(seeds.size(), 5u);
  for (const auto& path : seeds) {
    SCOPED_TRACE(path.filename().string());
    Bytes data = ReadFile(path);
    ASSERT_FALSE(data.empty());
    const int len = static_cast<int>(data.size());
    // Files named with the udp_ prefix are single datagrams and must unpack whole; all other files
    // are TCP streams.
    if (path.filename().string().rfind("udp_", 0) == 0) {
      PPkg_Unknown p;
      EXPECT_EQ(p.UnpackUdp(data.data(), len), len);
    } else {
      int frames = 0;
      // PkgCutFrames hands each complete frame to the callback, which returns true to keep
      // cutting. Each frame must unpack fully and not be rejected, and the bytes used must equal
      // the file length, so a seed may not end in a partial frame.
      int used = PkgCutFrames(data.data(), len, [&](const uint8_t* f, int n) {
        PPkg_Unknown p;
        EXPECT_EQ(p.UnpackTcp(f, n), n);
        EXPECT_FALSE(p.IsRejected());
        ++frames;
        return true;
      });
      EXPECT_EQ(used, len);
      EXPECT_GE(frames, 1);
    }
    // The same bytes then go through the fuzz entry point, so a seed that crashes the fuzzer fails
    // here.
    FuzzOneInput(data.data(), data.size());
  }
}

// A few seeds decoded as their kinds: fields written by hand must come back.
TEST(FrameCorpus, SeedsDecodeAsTheirKinds) {
  struct Case {
    const char* file;
    std::function<void(const Bytes&)> check;
  };
  const Case cases[] = {
      {"tcp_center_login.bin",
       [](const Bytes& d) {
         PnsPkg_Login p;
         // Login frames are read with kDefaultPacketKey, while the ping and keeplive seeds are
         // read without a key.
         ASSERT_GT(p.UnpackTcp(d.data(), static_cast<int>(d.size()), &kDefaultPacketKey), 0);
         EXPECT_EQ(p.node_id, 1024u);
         Sha256Digest pw = Sha256(std::string_view("pw"));
         // The password field holds the raw SHA-256 digest of "pw", compared byte for byte as a
         // string.
         EXPECT_EQ(p.password, std::string(pw.begin(), pw.end()));
         EXPECT_EQ(p.echo, "echo");
       }},
      {"tcp_relay_login.bin",
       [](const Bytes& d) {
         PcsRelay_Login p;
         ASSERT_GT(p.UnpackTcp(d.data(), static_cast<int>(d.size()), &kDefaultPacketKey), 0);
         EXPECT_TRUE(p.Acceptable());
       }},
      {"udp_client_ping.bin",
       [](const Bytes& d) {
         PccPkg_Ping p;
         ASSERT_GT(p.UnpackUdp(d.data(), static_cast<int>(d.size())), 0);
         EXPECT_EQ(p.h.s, 10001u) << "signature made by hand must verify";
       }},
      {"tcp_online_keeplive.bin",
       [](const Bytes& d) {
         PcsPkg_Online_Keeplive p;
         ASSERT_GT(p.UnpackTcp(d.data(), static_cast<int>(d.size())), 0);
         EXPECT_EQ(p.status, 1);
         // Endpoints 0 and 2 are compared, and the second of them must be an IPv6 address.
         EXPECT_EQ(p.endpoints.ep[0].port, 5056);
         EXPECT_EQ(p.endpoints.ep[2].port, 5057);
         EXPECT_EQ(p.endpoints.ep[2].addr.family, kAddrFamilyIPv6);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file);
    tc.check(ReadFile(CorpusDir() / tc.file));
  }
}

}  // namespace
