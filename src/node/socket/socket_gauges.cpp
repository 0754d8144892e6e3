// Socket-thread gauges for the metrics endpoint.
#include "node/socket/socket_gauges.h"

#include "metrics/counters.h"
#include "node/socket/router.h"
#include "node/socket/socket_engine.h"

// Each gauge is set rather than added to, so it shows the latest counts. Without an engine the
// packet gauges keep their last values, but the heartbeat is sent either way.
void PublishSocketGauges(const Router& router) {
  metrics::NodeMetrics& m = metrics::Node();
  for (size_t i = 0; i < static_cast<size_t>(metrics::Listener::kCount); ++i) {
    const auto listener = static_cast<metrics::Listener>(i);
    m.connections[listener].Set(static_cast<int64_t>(router.Connections(listener)));
  }
  for (size_t i = 0; i < static_cast<size_t>(metrics::Bound::kCount); ++i) {
    const auto kind = static_cast<metrics::Bound>(i);
    m.bound_users[kind].Set(static_cast<int64_t>(router.BoundUsers(kind)));
  }
  if (const SocketEngine* engine = router.engine()) {
    m.parked_packets.Set(static_cast<int64_t>(engine->ParkedSize()));
    m.inbound_packets.Set(static_cast<int64_t>(engine->InboundSize()));
  }
  metrics::SocketHeartbeat();
}
