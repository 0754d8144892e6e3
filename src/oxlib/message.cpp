// Message registry: the main receivers, the main queue and the thread queues,
// all behind one mutex.
#include "oxlib/message.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace {

struct ThreadQueue {
  OxMessageList messages;
  OxWake wake;
};

struct Registry {
  std::mutex mutex;
  std::set<uint64_t> main_receivers;
  OxMessageList main_queue;
  OxWake main_wake;
  std::map<uint64_t, ThreadQueue> thread_queues;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // outlives every static user
  return *registry;
}

std::atomic<uint64_t> g_main_tid{0};

std::unique_ptr<OxMessage> MakeMessage(uint64_t worker, uint64_t main, int32_t code,
                                       void* p1, void* p2, OxPayloadRelease release) {
  auto msg = std::make_unique<OxMessage>();
  msg->worker_tid = worker;
  msg->main_tid = main;
  msg->code = code;
  msg->param1 = p1;
  msg->param2 = p2;
  msg->release = release;
  return msg;
}

}  // namespace

// Members start at their defaults, so `release` is null and the assignment below releases nothing
// before taking over the other message's fields.
OxMessage::OxMessage(OxMessage&& other) noexcept { *this = std::move(other); }

// Any payload this message still owns is released first. Clearing `other.release` then stops the
// moved-from message's destructor from freeing the payload it hands over, although its parameter
// fields still point at it.
OxMessage& OxMessage::operator=(OxMessage&& other) noexcept {
  if (this == &other) return *this;
  if (release) release(param1, param2);
  worker_tid = other.worker_tid;
  main_tid = other.main_tid;
  code = other.code;
  param1 = other.param1;
  param2 = other.param2;
  release = std::exchange(other.release, nullptr);
  return *this;
}

OxMessage::~OxMessage() {
  if (release) release(param1, param2);
}

// Only tids in this set are accepted by PostMainMessage; inserting the same tid twice, or erasing
// one that is absent, changes nothing.
void RegisterMainReceiver(uint64_t tid) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.main_receivers.insert(tid);
}

void UnregisterMainReceiver(uint64_t tid) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.main_receivers.erase(tid);
}

bool PostMainMessage(uint64_t tid, int32_t code, void* param1, void* param2,
                     OxPayloadRelease release) {
  // Allocated outside the lock so the critical section stays short.
  auto msg = MakeMessage(0, tid, code, param1, param2, release);
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  if (r.main_receivers.count(tid) == 0) {
    msg->TakePayload();  // refused: the payload stays the caller's
    return false;
  }
  r.main_queue.push_back(std::move(msg));
  // The wake runs with the registry lock held, which is what lets SetMainWake promise that no call
  // of a replaced callback is still running once it returns.
  if (r.main_wake) r.main_wake();
  return true;
}

void TakeMainMessages(OxMessageList& out) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  // The splice moves the whole queue in constant time, keeps its order and leaves the main queue
  // empty for the next posts.
  out.splice(out.end(), r.main_queue);
}

void SetMainWake(OxWake wake) {
  // `old` is declared before the lock guard, so it is destroyed after the lock is released, and
  // the previous callback's state is freed outside the critical section.
  OxWake old;
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  old.swap(r.main_wake);
  r.main_wake = std::move(wake);
}

void OpenThreadQueue(uint64_t tid, OxWake wake) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  // With try_emplace an existing tid keeps its queue and callback; the ThreadQueue built for the
  // call, with the new callback, is then discarded.
  r.thread_queues.try_emplace(tid, ThreadQueue{OxMessageList{}, std::move(wake)});
}

void CloseThreadQueue(uint64_t tid) {
  // Declared before the locked block, so destroying the pending messages, and running their
  // release callbacks, happens only after the lock is released.
  OxMessageList pending;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.thread_queues.find(tid);
    if (it == r.thread_queues.end()) return;
    pending.swap(it->second.messages);
    r.thread_queues.erase(it);
  }
  // Payload release callbacks run outside the lock; they may post again.
  pending.clear();
}

bool PostThreadMessage(uint64_t tid, int32_t code, void* param1, void* param2,
                       OxPayloadRelease release) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.thread_queues.find(tid);
  if (it == r.thread_queues.end()) return false;
  // Unlike PostMainMessage, the message is allocated while the lock is held.
  it->second.messages.push_back(MakeMessage(tid, 0, code, param1, param2, release));
  if (it->second.wake) it->second.wake();
  return true;
}

bool GetThreadMessage(OxMessage& out, uint64_t tid, bool remove) {
  std::unique_ptr<OxMessage> taken;  // none made for an empty queue
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.thread_queues.find(tid);
    if (it == r.thread_queues.end() || it->second.messages.empty()) return false;
    OxMessageList& queue = it->second.messages;
    if (remove) {
      taken = std::move(queue.front());
      queue.pop_front();
    } else {
      // A peek copies the front message's fields but passes a null release, so `out` never frees a
      // payload the queue still owns.
      const OxMessage& front = *queue.front();
      taken = MakeMessage(front.worker_tid, front.main_tid, front.code, front.param1,
                          front.param2, nullptr);
    }
  }
  // Assigned outside the lock: replacing `out` may release its old payload.
  out = std::move(*taken);
  return true;
}

// Plain atomic load and store, readable from any thread without the registry lock.
uint64_t OxMainTid() { return g_main_tid.load(); }
void OxSetMainTid(uint64_t tid) { g_main_tid.store(tid); }
