// Rates of the routing counters for the status page.
#include "node/api/rate_history.h"

#include "node/api/api_routes.h"

// The counters are read before the lock is taken, so only the comparison with the last totals and
// the list of points wait for it.
void RateHistory::Sample(int64_t now) {
  metrics::NodeMetrics& m = metrics::Node();
  Totals t;
  t.at = now;
  for (size_t i = 0; i < kRoads; ++i) t.routed[i] = m.routed_frames[static_cast<metrics::Road>(i)].Get();
  for (size_t i = 0; i < kReasons; ++i) {
    t.dropped[i] = m.dropped_frames[static_cast<metrics::Drop>(i)].Get();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The first sample only records totals. A sample no later than the last one makes no point,
  // which also keeps `seconds` from being zero, but its totals still replace the last ones below.
  if (have_last_ && now > last_.at) {
    Point p;
    p.at = now;
    const double seconds = static_cast<double>(now - last_.at);
    for (size_t i = 0; i < kRoads; ++i) {
      // A counter lower than before gives 0 rather than an unsigned wrap. For example, 160 now
      // against 100 two seconds earlier gives (160 - 100) / 2 = 30 per second.
      p.routed[i] = t.routed[i] >= last_.routed[i] ? (t.routed[i] - last_.routed[i]) / seconds : 0;
    }
    for (size_t i = 0; i < kReasons; ++i) {
      p.dropped[i] =
          t.dropped[i] >= last_.dropped[i] ? (t.dropped[i] - last_.dropped[i]) / seconds : 0;
    }
    points_.push_back(p);
    // The oldest point is dropped, so at most kPoints points are kept.
    if (points_.size() > kPoints) points_.pop_front();
  }
  last_ = t;
  have_last_ = true;
}

Json::Value RateHistory::ToJson() const {
  Json::Value v(Json::objectValue);
  v["interval_seconds"] = Json::Int64(kIntervalSeconds);
  Json::Value roads(Json::arrayValue);
  for (size_t i = 0; i < kRoads; ++i) roads.append(std::string(metrics::Name(static_cast<metrics::Road>(i))));
  Json::Value reasons(Json::arrayValue);
  for (size_t i = 0; i < kReasons; ++i) {
    reasons.append(std::string(metrics::Name(static_cast<metrics::Drop>(i))));
  }
  v["roads"] = roads;
  v["reasons"] = reasons;
  Json::Value points(Json::arrayValue);
  // The road and reason names are built before locking, so the lock guards only the copy of the
  // points. Each point's arrays are in the same order as "roads" and "reasons".
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Point& p : points_) {
    Json::Value point(Json::objectValue);
    point["t"] = Rfc3339(p.at);
    Json::Value routed(Json::arrayValue);
    for (double r : p.routed) routed.append(r);
    Json::Value dropped(Json::arrayValue);
    for (double d : p.dropped) dropped.append(d);
    point["routed"] = routed;
    point["dropped"] = dropped;
    points.append(point);
  }
  v["points"] = points;
  return v;
}
