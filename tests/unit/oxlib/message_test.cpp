// Message system: who may receive, ordering, and who frees what.
#include "oxlib/message.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Ids far from real kernel thread ids, one range per test, so tests sharing
// the process-wide registry never see each other's messages.
constexpr uint64_t kMainA = 4000000001;
// This worker queue id lies in this test's range and is apart from the main receiver id.
constexpr uint64_t kWorkerA = 4000000101;

// Counts calls of the release callback. SetUp resets it so each test starts at zero.
int g_released = 0;
void CountRelease(void*, void*) { ++g_released; }

// Turns a small integer into a pointer so params can be checked by identity without allocating
// anything.
void* AsParam(uintptr_t v) { return reinterpret_cast<void*>(v); }

class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override { g_released = 0; }
  // Unregisters the receiver, closes the worker queue and drains the main queue, whose messages
  // would otherwise reach the next test.
  void TearDown() override {
    UnregisterMainReceiver(kMainA);
    CloseThreadQueue(kWorkerA);
    OxMessageList rest;
    TakeMainMessages(rest);
  }
};

TEST_F(MessageTest, MainQueueRefusesUnregisteredReceiverAndKeepsPayloadWithCaller) {
  // No receiver is registered for kMainA yet, so the post is refused and the release callback must
  // not run.
  EXPECT_FALSE(PostMainMessage(kMainA, 7, AsParam(1), AsParam(2), CountRelease));
  OxMessageList got;
  TakeMainMessages(got);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(g_released, 0) << "a refused post must not free the caller's payload";

  RegisterMainReceiver(kMainA);
  EXPECT_TRUE(PostMainMessage(kMainA, 7, nullptr, nullptr));
  UnregisterMainReceiver(kMainA);
  // After unregistering, new posts are refused. The message accepted before stays queued and is
  // the only one taken below.
  EXPECT_FALSE(PostMainMessage(kMainA, 8, nullptr, nullptr));
  TakeMainMessages(got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.front()->code, 7);
}

TEST_F(MessageTest, MainQueueKeepsPostingOrderAndRecordsReceiver) {
  RegisterMainReceiver(kMainA);
  for (int code = 1; code <= 3; ++code) {
    ASSERT_TRUE(PostMainMessage(kMainA, code, AsParam(code), AsParam(10 + code)));
  }
  OxMessageList got;
  // A placeholder already in the list shows that taking appends: it stays in front and is popped
  // before the checks.
  got.push_back(std::make_unique<OxMessage>());  // taking appends, never replaces
  TakeMainMessages(got);
  ASSERT_EQ(got.size(), 4u);
  got.pop_front();
  int expected = 1;
  for (const auto& msg : got) {
    EXPECT_EQ(msg->code, expected);
    EXPECT_EQ(msg->main_tid, kMainA);
    // Main-queue messages record the receiver in main_tid and leave worker_tid at 0. Thread-queue
    // messages do the reverse.
    EXPECT_EQ(msg->worker_tid, 0u);
    EXPECT_EQ(msg->param1, AsParam(expected));
    EXPECT_EQ(msg->param2, AsParam(10 + expected));
    ++expected;
  }
  OxMessageList again;
  TakeMainMessages(again);
  EXPECT_TRUE(again.empty());
}

TEST_F(MessageTest, ThreadQueueExistsOnlyBetweenOpenAndClose) {
  OxMessage out;
  EXPECT_FALSE(PostThreadMessage(kWorkerA, 18, nullptr, nullptr));
  // Before OpenThreadQueue, both posting and getting fail for the id.
  EXPECT_FALSE(GetThreadMessage(out, kWorkerA, true));
  OpenThreadQueue(kWorkerA);
  EXPECT_FALSE(GetThreadMessage(out, kWorkerA, true)) << "empty queue";
  EXPECT_TRUE(PostThreadMessage(kWorkerA, 18, nullptr, nullptr));
  // Opening a queue that already exists does not clear it.
  OpenThreadQueue(kWorkerA);  // reopening keeps the pending message
  ASSERT_TRUE(GetThreadMessage(out, kWorkerA, true));
  EXPECT_EQ(out.code, 18);
  EXPECT_EQ(out.worker_tid, kWorkerA);
  EXPECT_EQ(out.main_tid, 0u);
  CloseThreadQueue(kWorkerA);
  EXPECT_FALSE(PostThreadMessage(kWorkerA, 18, nullptr, nullptr));
}

TEST_F(MessageTest, ThreadQueueDeliversInOrderAndPeekLeavesMessage) {
  OpenThreadQueue(kWorkerA);
  ASSERT_TRUE(PostThreadMessage(kWorkerA, 1, nullptr, nullptr, CountRelease));
  ASSERT_TRUE(PostThreadMessage(kWorkerA, 2, nullptr, nullptr, CountRelease));
  OxMessage out;
  // With the last argument false the message is only peeked. It stays queued, and the copy has no
  // release callback, so it cannot free the payload.
  ASSERT_TRUE(GetThreadMessage(out, kWorkerA, false));
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.release, nullptr) << "a peeked copy must not own the payload";
  ASSERT_TRUE(GetThreadMessage(out, kWorkerA, true));
  EXPECT_EQ(out.code, 1);
  // TakePayload hands the payload to the receiver, so overwriting out with the next message does
  // not release it.
  out.TakePayload();
  ASSERT_TRUE(GetThreadMessage(out, kWorkerA, true));
  EXPECT_EQ(out.code, 2);
  EXPECT_FALSE(GetThreadMessage(out, kWorkerA, true));
  // out still holds message 2 here, so no release has run yet.
  EXPECT_EQ(g_released, 0) << "taken payloads belong to the receiver";
}

TEST_F(MessageTest, ClosingQueueFreesPendingMessagesAndTheirPayloads) {
  OpenThreadQueue(kWorkerA);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(PostThreadMessage(kWorkerA, 2038, nullptr, nullptr, CountRelease));
  }
  CloseThreadQueue(kWorkerA);
  // Closing frees the three pending messages and runs the release callback of each.
  EXPECT_EQ(g_released, 3);
  CloseThreadQueue(kWorkerA);  // a second close is harmless
  EXPECT_EQ(g_released, 3);
}

TEST_F(MessageTest, UnhandledMessageReleasesPayloadWhenDestroyed) {
  RegisterMainReceiver(kMainA);
  ASSERT_TRUE(PostMainMessage(kMainA, 9999, nullptr, nullptr, CountRelease));
  ASSERT_TRUE(PostMainMessage(kMainA, 2038, nullptr, nullptr, CountRelease));
  OxMessageList got;
  TakeMainMessages(got);
  ASSERT_EQ(got.size(), 2u);
  got.back()->TakePayload();  // the receiver handled this one
  // Clearing the list destroys both messages. Only the one without TakePayload runs its release,
  // which gives 1.
  got.clear();
  EXPECT_EQ(g_released, 1);
}

}  // namespace

namespace {

constexpr uint64_t kMainW = 4000000301;
constexpr uint64_t kWorkerW = 4000000401;

// A receiver that blocks learns of every post through its wake callback, and
// of none once its queue is gone or the callback removed.
TEST(MessageWakeTest, EveryPostRunsTheReceiversWakeAndNothingRunsItAfterwards) {
  int main_wakes = 0;
  int worker_wakes = 0;
  RegisterMainReceiver(kMainW);
  // The main wake is set once, not per receiver, and runs once for each accepted main post.
  SetMainWake([&] { ++main_wakes; });
  OpenThreadQueue(kWorkerW, [&] { ++worker_wakes; });
  EXPECT_TRUE(PostMainMessage(kMainW, 1, nullptr, nullptr));
  EXPECT_TRUE(PostMainMessage(kMainW, 2, nullptr, nullptr));
  EXPECT_TRUE(PostThreadMessage(kWorkerW, 3, nullptr, nullptr));
  EXPECT_EQ(main_wakes, 2);
  EXPECT_EQ(worker_wakes, 1);

  // kMainW + 1 is not registered, so the post is refused and the count stays at 2.
  EXPECT_FALSE(PostMainMessage(kMainW + 1, 4, nullptr, nullptr));
  EXPECT_EQ(main_wakes, 2) << "a refused post wakes nobody";
  SetMainWake({});
  CloseThreadQueue(kWorkerW);
  // With the wake removed, the post is still accepted but nothing is woken.
  EXPECT_TRUE(PostMainMessage(kMainW, 5, nullptr, nullptr));
  EXPECT_FALSE(PostThreadMessage(kWorkerW, 6, nullptr, nullptr));
  EXPECT_EQ(main_wakes, 2);
  EXPECT_EQ(worker_wakes, 1);

  UnregisterMainReceiver(kMainW);
  OxMessageList rest;
  TakeMainMessages(rest);
  // Messages 1, 2 and 5 were accepted and stay queued after unregistering, so three are taken.
  EXPECT_EQ(rest.size(), 3u);
}

}  // namespace
