// Byte streams through a running node cut in awkward places, and bursts of
// frames for one receiver: a frame arrives whole however its bytes were
// split across reads, and frames queued for one connection leave in order,
// byte for byte, however many one write carries.
#include "integration/node_fixture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace testsupport {
namespace {

class StreamTest : public NodeFixture {};

// Sends `bytes` in pieces of `piece` bytes; the client sends without delay,
// so each piece leaves as a segment of its own.
bool SendInPieces(FrameConn& conn, const Bytes& bytes, size_t piece) {
  for (size_t sent = 0; sent < bytes.size(); sent += piece) {
    if (!conn.SendBytes(bytes.data() + sent, std::min(piece, bytes.size() - sent))) return false;
  }
  return true;
}

TEST_F(StreamTest, FramesSplitAnywhereArriveWholeAndInOrder) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto a = Online(*center, kUserA);
  auto b = Online(*center, kUserB);
  ASSERT_TRUE(a && b);

  // Small frames around one larger than a read buffer's smallest size.
  const std::vector<Bytes> frames = {a->ChatFrame(kUserB, "first"),
                                     a->ChatFrame(kUserB, std::string(30000, 'L')),
                                     a->ChatFrame(kUserB, "last")};
  Bytes stream;
  for (const Bytes& f : frames) stream.insert(stream.end(), f.begin(), f.end());
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4099}}) {
    SCOPED_TRACE(piece);
    ASSERT_TRUE(SendInPieces(a->conn(), stream, piece));
    for (const Bytes& f : frames) {
      auto received = b->ExpectCmd(kCmdMsg, kExpectWait);
      ASSERT_TRUE(received) << "frame of " << f.size() << " bytes not delivered";
      EXPECT_EQ(*received, f);
    }
  }
  // The sender's connection still works after all that.
  ASSERT_TRUE(a->SendChat(kUserB, "still here"));
  EXPECT_TRUE(b->ExpectCmd(kCmdMsg, kExpectWait));
}

TEST_F(StreamTest, BurstForOneReceiverLeavesInOrderByteForByte) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto a = Online(*center, kUserA);
  auto b = Online(*center, kUserB);
  ASSERT_TRUE(a && b);

  // More frames than one write carries, sent in one go so that they queue.
  constexpr int kFrames = 500;
  std::vector<Bytes> frames;
  Bytes burst;
  for (int i = 0; i < kFrames; ++i) {
    frames.push_back(a->ChatFrame(kUserB, "frame " + std::to_string(i)));
    burst.insert(burst.end(), frames.back().begin(), frames.back().end());
  }
  ASSERT_TRUE(a->conn().SendBytes(burst));
  for (int i = 0; i < kFrames; ++i) {
    auto received = b->ExpectCmd(kCmdMsg, kExpectWait);
    ASSERT_TRUE(received) << "frame " << i << " not delivered";
    ASSERT_EQ(*received, frames[static_cast<size_t>(i)]) << "frame " << i;
  }
}

}  // namespace
}  // namespace testsupport
