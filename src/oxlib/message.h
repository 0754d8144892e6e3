// Process-wide message system: one main queue read in bulk by the main
// thread, and one queue per worker thread keyed by its kernel thread id.
// A single mutex guards it all; a posted message belongs to the registry until
// a receiver takes it, and then to that receiver. A receiver that blocks
// instead of polling installs a wake callback with its queue: every post runs
// it, so the receiver learns of the message without looking.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

// Message codes shared by the threads.
inline constexpr int32_t kMsgSocketStarted = 2035;  // socket thread -> main
inline constexpr int32_t kMsgCenterStatus = 2038;   // center link -> main
inline constexpr int32_t kMsgStopSocket = 18;       // main -> socket thread
// The file thread's data queue has room again (file thread -> socket thread).
inline constexpr int32_t kMsgFileRoom = 2040;
// The operator API asks the socket thread (param1: its query, shared).
inline constexpr int32_t kMsgApiQuery = 2041;
// Start draining over param1 seconds (main thread -> socket thread).
inline constexpr int32_t kMsgDrain = 2042;
// The drain closed the last client: stop in order (socket -> main thread).
inline constexpr int32_t kMsgDrained = 2043;
// One line for the UI log (param1: std::string, taken) from a thread that
// does not own it.
inline constexpr int32_t kMsgUiLine = 2044;

// Runs under the registry's mutex right after a message was queued for its
// receiver; it must be cheap, thread-safe and must not post (an event-loop
// async send, an eventfd write).
using OxWake = std::function<void()>;

// Frees the payload of a message that is destroyed without being handled
// (queue closed, receiver gone, code unknown to the receiver).
using OxPayloadRelease = void (*)(void* param1, void* param2);

struct OxMessage {
  uint64_t worker_tid = 0;  // receiver on a thread queue, else 0
  uint64_t main_tid = 0;    // receiver on the main queue, else 0
  int32_t code = 0;
  void* param1 = nullptr;
  void* param2 = nullptr;
  OxPayloadRelease release = nullptr;

  OxMessage() = default;
  OxMessage(const OxMessage&) = delete;
  OxMessage& operator=(const OxMessage&) = delete;
  OxMessage(OxMessage&& other) noexcept;
  OxMessage& operator=(OxMessage&& other) noexcept;
  // Runs `release` on the parameters unless the receiver took them.
  ~OxMessage();

  // The receiver now owns the parameters; destruction leaves them alone.
  void TakePayload() { release = nullptr; }
};

using OxMessageList = std::list<std::unique_ptr<OxMessage>>;

// Allows / forbids posts to the main queue addressed to `tid`.
void RegisterMainReceiver(uint64_t tid);
void UnregisterMainReceiver(uint64_t tid);

// Queues {0, tid, code, p1, p2} on the main queue when `tid` is a main
// receiver and returns true; otherwise queues nothing and returns false (the
// payload then stays the caller's).
bool PostMainMessage(uint64_t tid, int32_t code, void* param1, void* param2,
                     OxPayloadRelease release = nullptr);

// Moves the whole main queue, in order, to the end of `out`.
void TakeMainMessages(OxMessageList& out);

// Installs (or, empty, removes) the wake callback of the main queue. Once it
// returns, no call of the previous callback is in progress.
void SetMainWake(OxWake wake);

// Creates the queue of worker `tid` with its wake callback (may be empty);
// an existing queue is kept with its callback.
void OpenThreadQueue(uint64_t tid, OxWake wake = {});

// Removes the queue of `tid` and destroys its pending messages (releasing
// their payloads). Once it returns, its wake callback is never called again.
void CloseThreadQueue(uint64_t tid);

// Queues {tid, 0, code, p1, p2} when `tid` has a queue and returns true;
// otherwise returns false and the payload stays the caller's.
bool PostThreadMessage(uint64_t tid, int32_t code, void* param1, void* param2,
                       OxPayloadRelease release = nullptr);

// With `remove`, moves the oldest message of `tid`'s queue into `out` (the
// caller owns it and its payload). Without `remove`, copies its fields into
// `out` with `release` cleared (a peek; the queue keeps ownership). False when
// there is no queue or it is empty.
bool GetThreadMessage(OxMessage& out, uint64_t tid, bool remove);

// Kernel id of the main thread, recorded once at start (0 until then); the
// receiver id that workers post their reports to.
uint64_t OxMainTid();
void OxSetMainTid(uint64_t tid);
