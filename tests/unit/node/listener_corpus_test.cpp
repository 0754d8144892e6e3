// Replays the listener fuzz seeds (tests/data/listeners) through a live
// socket context on every test run, so that the hostile streams kept there
// (deep JSON trailers before and after login among them) stay harmless, and
// checks that the rig really reaches the listeners it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../../fuzz/listener_fuzz.h"

namespace {

namespace fs = std::filesystem;
using listener_fuzz::Bytes;
using listener_fuzz::Rig;

Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<fs::path> Seeds() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::path(IMNODE_TEST_DATA) / "listeners"))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ListenerCorpus, EverySeedLeavesTheNodeServingWithItsCenter) {
  Rig rig;
  ASSERT_TRUE(rig.ok());
  const std::vector<fs::path> seeds = Seeds();
  ASSERT_GE(seeds.size(), 10u);
  for (const auto& path : seeds) {
    SCOPED_TRACE(path.filename().string());
    const Bytes data = ReadFile(path);
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ(rig.Run(data.data(), data.size()), "");
  }
}

// The rig's bound targets must really bind, or the fuzzer would only ever
// see the login rules: a bound mobile frame for the node reaches the
// center, which an unbound connection's would not.
TEST(ListenerCorpus, BoundTargetsAreLoggedInAndBound) {
  Rig rig;
  ASSERT_TRUE(rig.ok());
  for (uint8_t target : {listener_fuzz::kOnlineBound, listener_fuzz::kMobileBound,
                         listener_fuzz::kAdminBound, listener_fuzz::kRelayBound}) {
    SCOPED_TRACE(static_cast<int>(target));
    const uint8_t input[] = {target, 0};
    EXPECT_EQ(rig.Run(input, sizeof input), "");
  }
  SocketContext& ctx = rig.context();
  EXPECT_EQ(ctx.online().BoundCount(), 0u) << "a closed connection stayed bound";
  EXPECT_EQ(ctx.mobile().BoundCount(), 0u) << "a closed connection stayed bound";
}

}  // namespace
