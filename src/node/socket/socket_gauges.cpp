// Socket-thread gauges for the metrics endpoint.
#include "node/socket/socket_gauges.h"

#include "node/metrics/counters.h"
#include "node/socket/admin_server.h"
#include "node/socket/api_server.h"
#include "node/socket/center_link.h"
#include "node/socket/login_server.h"
#include "node/socket/mobile_server.h"
#include "node/socket/online_registry.h"
#include "node/socket/online_server.h"
#include "node/socket/relay_server.h"
#include "node/socket/socket_engine.h"

namespace {

void PublishConnections(metrics::Listener listener, const UVTcpSrv* server) {
  if (server == nullptr) return;
  metrics::Node().connections[listener].Set(static_cast<int64_t>(server->ConnectionCount()));
}

}  // namespace

void PublishSocketGauges(const SocketServers& s) {
  using metrics::Listener;
  PublishConnections(Listener::kCenter, s.center);
  PublishConnections(Listener::kAdmin, s.admin);
  PublishConnections(Listener::kLogin, s.login);
  PublishConnections(Listener::kOnline, s.online);
  PublishConnections(Listener::kRelay, s.relay);
  PublishConnections(Listener::kMobile, s.mobile);
  PublishConnections(Listener::kApi, s.api);
  metrics::NodeMetrics& m = metrics::Node();
  if (s.online != nullptr)
    m.bound_users[metrics::Bound::kPc].Set(static_cast<int64_t>(s.online->BoundCount()));
  if (s.mobile != nullptr)
    m.bound_users[metrics::Bound::kMobile].Set(static_cast<int64_t>(s.mobile->BoundCount()));
  if (s.registry != nullptr)
    m.bound_users[metrics::Bound::kAdmin].Set(static_cast<int64_t>(s.registry->adminCount()));
  if (s.engine != nullptr) {
    m.parked_packets.Set(static_cast<int64_t>(s.engine->ParkedSize()));
    m.inbound_packets.Set(static_cast<int64_t>(s.engine->InboundSize()));
  }
  metrics::SocketHeartbeat();
}
