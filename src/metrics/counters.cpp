// Label names of the counters and the process-wide set.
#include "metrics/counters.h"

#include <time.h>

namespace metrics {

namespace {

// Pick maps an enum value to its label by position. The static_assert ties the array length to the
// enum's kCount, so adding an enumerator without adding a name fails to compile.
template <class E, size_t N>
std::string_view Pick(const std::array<std::string_view, N>& names, E v) {
  static_assert(N == static_cast<size_t>(E::kCount), "one name per value");
  const size_t i = static_cast<size_t>(v);
  // A value at or beyond kCount yields "unknown" instead of reading past the array. For example, a
  // Listener cast from 9 with N = 7 gives "unknown".
  return i < N ? names[i] : std::string_view("unknown");
}

}  // namespace

std::string_view Name(Listener v) {
  // The order must follow Listener's enumerators: kAdmin is 1, so index 1 holds "admin".
  static constexpr std::array<std::string_view, 7> kNames = {"center", "admin",  "login", "online",
                                                             "relay",  "mobile", "api"};
  return Pick(kNames, v);
}

std::string_view Name(Bound v) {
  static constexpr std::array<std::string_view, 3> kNames = {"pc", "mobile", "admin"};
  return Pick(kNames, v);
}

std::string_view Name(Road v) {
  static constexpr std::array<std::string_view, 5> kNames = {"local", "to_center", "from_center",
                                                             "back_routed", "relayed"};
  return Pick(kNames, v);
}

std::string_view Name(Drop v) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "no_center", "no_body", "malformed", "no_receiver", "not_delivered", "no_route",
      "not_from_center"};
  return Pick(kNames, v);
}

std::string_view Name(Direction v) {
  static constexpr std::array<std::string_view, 2> kNames = {"upload", "download"};
  return Pick(kNames, v);
}

std::string_view Name(Datagram v) {
  static constexpr std::array<std::string_view, 4> kNames = {"server_query", "connect_me", "ping",
                                                             "other"};
  return Pick(kNames, v);
}

// constinit forces constant initialisation, so the set exists before any other file's static
// constructor can count into it.
constinit NodeMetrics g_metrics;

// Only whole seconds are kept and tv_nsec is dropped. CLOCK_MONOTONIC does not jump when the wall
// clock is changed, so heartbeat ages stay comparable.
int64_t MonotonicSeconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

}  // namespace metrics
