// UDP server: server queries, connect-me and pings.
#include "node/socket/udp_server.h"

#include "metrics/counters.h"
#include "node/socket/router.h"
#include "protocol/pkg_session.h"

namespace {

// The command byte of a datagram: the header's `cmd` after the 10-byte prefix.
constexpr uint32_t kDatagramCmdOffset = kUdpPrefixSize + 6;

// Fails when unpacking yields no bytes or the packet marks itself rejected; callers then drop the
// datagram without an answer.
template <class P>
bool ReadDatagram(P& pkg, const uint8_t* data, uint32_t len) {
  return pkg.UnpackUdp(data, static_cast<int>(len)) > 0 && !pkg.IsRejected();
}

// The kind a datagram is counted under; too short ones are "other".
metrics::Datagram KindOf(const uint8_t* data, uint32_t len) {
  // Counting comes before Datagram's own length check, so even a datagram too short to hold a
  // command byte is counted, as kOther. With the 10-byte prefix the command sits at offset 16, so
  // a datagram needs at least 17 bytes.
  if (len <= kDatagramCmdOffset) return metrics::Datagram::kOther;
  switch (data[kDatagramCmdOffset]) {
    case kCmdServerQuery:
      return metrics::Datagram::kServerQuery;
    case kCmdConnectMe:
      return metrics::Datagram::kConnectMe;
    case kCmdPing:
      return metrics::Datagram::kPing;
    default:
      return metrics::Datagram::kOther;
  }
}

}  // namespace

UdpSrv::UdpSrv(Router& router, BufferPool* pool, ConnectionIdCounter* ids)
    : UVUdp(nullptr, pool, ids), router_(router) {}

void UdpSrv::SetPorts(uint16_t online_port, uint16_t relay_port) {
  online_port_ = online_port;
  relay_port_ = relay_port;
}

// Every datagram is counted once, and unknown commands are dropped after counting.
void UdpSrv::Datagram(uint32_t len) {
  const uint8_t* data = rx().ReadPtr();
  metrics::Node().datagrams[KindOf(data, len)].Add();
  if (len <= kDatagramCmdOffset) return;
  switch (data[kDatagramCmdOffset]) {
    case kCmdServerQuery:
      ServerQuery(data, len);
      break;
    case kCmdConnectMe:
      ConnectMe(data, len);
      break;
    case kCmdPing: {
      PccPkg_Ping ping;
      ReadDatagram(ping, data, len);  // nothing is answered
      break;
    }
    default:
      break;
  }
}

// The answer holds one entry carrying the node id and the query's own type and address. Only the
// online and relay types get ports: the listener's port and, as port2, this UDP socket's bound
// port. Other types leave the ports at their defaults.
void UdpSrv::ServerQuery(const uint8_t* data, uint32_t len) {
  PcsPkg_Server_Query query;
  if (!ReadDatagram(query, data, len)) return;
  PkgServerEntry entry;
  entry.type = query.type;
  entry.addr = query.addr;
  entry.id = router_.node().node_id();
  if (query.type == kQueryOnline || query.type == kQueryRelay) {
    entry.port = query.type == kQueryOnline ? online_port_ : relay_port_;
    entry.port2 = bound_port();
  }
  PcsPkg_Server_QueryR answer;
  answer.h.s = router_.node().node_id();
  answer.servers.push_back(entry);
  ReplyPacket(answer);
}

// The sender's address and port as seen here replace whatever the client wrote, before the packet
// goes to the peer.
void UdpSrv::ConnectMe(const uint8_t* data, uint32_t len) {
  PcsPkg_Online_ConnectMe pkg;
  if (!ReadDatagram(pkg, data, len)) return;
  pkg.addr = rx().peer;
  pkg.port = rx().peer_port;
  const uint32_t s = pkg.h.s;
  const uint32_t r = pkg.h.r;
  router_.DeliverConnectMe(pkg, s, r);
}
