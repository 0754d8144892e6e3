// The socket thread's objects and the passes the engine drives over them.
#include "node/socket/socket_context.h"

#include "node/socket/file_bridge.h"
#include "node/file/thread_file.h"
#include "node/file/process_info.h"
#include "node/socket/socket_gauges.h"
#include "node/settings/syscfg_store.h"
#include "oxlib/message.h"
#include "protocol/pkg_trans.h"
#include "oxlib/log.h"
#include "uv/clock.h"
#include "uv/tcp_server.h"

namespace {

OxAddr ListenAddress(const OxAddr& configured) {
  if (configured.family != kAddrFamilyNone) return configured;
  OxAddr any;
  SetAnyIPv4(any);
  return any;
}

// Logs the failure line of a listener that did not open (none for the
// relay listener) and reports whether it opened.
bool Opened(bool ok, const char* failure_format, uint16_t port) {
  if (!ok && failure_format != nullptr) SockLog().Log(failure_format, static_cast<int>(port));
  return ok;
}

}  // namespace

ListenPlan ListenPlanFromConfig() {
  const GlobalData& g = Global();
  ListenPlan plan;
  plan.addr = g.listen_addr;
  plan.ports = g.ports;
  plan.center_pwd_digest = g.center_pwd_digest;
  plan.api_size_kib = GlobalSysCfg().GetUnsigned(kSysCfgTransUpgrade);
  return plan;
}

SocketContext::SocketContext(SocketEngine& engine)
    : engine_(engine),
      pool_(BufferPool::kDefaultIdleLimit, BufferPool::kDefaultIdleLimit),
      udp_(servers_, &pool_, &ProcessConnectionIds()),
      center_(servers_, &pool_, &ProcessConnectionIds()),
      admin_(servers_, &pool_, &ProcessConnectionIds()),
      login_(servers_, &pool_, &ProcessConnectionIds()),
      online_(servers_, &pool_, &ProcessConnectionIds()),
      relay_(servers_, &pool_, &ProcessConnectionIds()),
      mobile_(servers_, &pool_, &ProcessConnectionIds()),
      api_(servers_, &pool_, &ProcessConnectionIds()),
      registry_(*this) {
  servers_.engine = &engine_;
  servers_.udp = &udp_;
  servers_.center = &center_;
  servers_.admin = &admin_;
  servers_.login = &login_;
  servers_.online = &online_;
  servers_.relay = &relay_;
  servers_.mobile = &mobile_;
  servers_.api = &api_;
  servers_.registry = &registry_;
  servers_.orgs = &orgs_;
  servers_.server_list = &server_list_;
  orgs_.SetRequester([this](std::unique_ptr<PcsPkg_TransFile> request) {
    return center_.RequestFile(std::move(request));
  });
}

SocketContext::~SocketContext() {
  if (loop_open_) {
    CloseAll();
    engine_.Stop();
    Run();
    Finish();
  }
}

bool SocketContext::Init(uint64_t tid) {
  if (uv_loop_init(&loop_) != 0) return false;
  loop_open_ = true;
  for (UVTcpSrv* srv : {static_cast<UVTcpSrv*>(&center_), static_cast<UVTcpSrv*>(&admin_),
                        static_cast<UVTcpSrv*>(&login_), static_cast<UVTcpSrv*>(&online_),
                        static_cast<UVTcpSrv*>(&relay_), static_cast<UVTcpSrv*>(&mobile_),
                        static_cast<UVTcpSrv*>(&api_)}) {
    srv->SetLoop(&loop_);
  }
  udp_.SetLoop(&loop_);
  registry_.clear();
  if (!engine_.Start(&loop_, this, tid)) return false;
  // From here the file thread's answers and pieces go to the engine, and
  // its "room again" notices to this thread's mailbox.
  if (ThreadFile* fs = TheFileService()) {
    fs->SetOutlet(
        [this](std::vector<std::unique_ptr<PPkg>>& packets) { engine_.PostPackets(packets); });
    fs->SetRoomNotice([tid] { PostThreadMessage(tid, kMsgFileRoom, nullptr, nullptr); });
  }
  return true;
}

bool SocketContext::StartListeners(const ListenPlan& plan) {
  const OxAddr addr = ListenAddress(plan.addr);
  const NodePorts& p = plan.ports;
  udp_.SetPorts(p.online, p.relay);
  bool ok = true;
  ok &= Opened(udp_.Bind(addr, p.udp), "Listen udp_port failed,port:%d", p.udp);
  ok &= Opened(center_.Listen(addr, p.node, plan.center_pwd_digest),
               "Listen node_tcp_port failed,port:%d", p.node);
  ok &= Opened(admin_.Listen(addr, p.admin), "Listen admin_tcp_port failed,port:%d", p.admin);
  ok &= Opened(login_.Listen(addr, p.login), "Listen login_tcp_port failed,port:%d", p.login);
  ok &= Opened(online_.Listen(addr, p.online), "Listen online_tcp_port failed,port:%d", p.online);
  ok &= Opened(relay_.Listen(addr, p.relay), nullptr, p.relay);
  ok &= Opened(mobile_.Listen(addr, p.mobile), "Listen mobile_tcp_port failed,port:%d", p.mobile);
  ok &= Opened(api_.Listen(addr, p.api, plan.api_size_kib), "Listen https_API_port failed,port:%d",
               p.api);
  return ok;
}

void SocketContext::CloseAll() {
  udp_.Close();
  center_.Stop();
  api_.Stop();
  admin_.Stop();
  login_.Stop();
  online_.Stop();
  relay_.Stop();
  mobile_.Stop();
}

void SocketContext::AbortStart() {
  DetachFileService();
  CloseAll();
  engine_.Stop();
  Run();
}

void SocketContext::Run() { uv_run(&loop_, UV_RUN_DEFAULT); }

void SocketContext::DetachFileService() {
  ThreadFile* fs = TheFileService();
  if (fs == nullptr) return;
  fs->SetOutlet({});
  fs->SetRoomNotice({});
}

void SocketContext::Finish() {
  DetachFileService();
  if (!loop_open_) return;
  uv_loop_close(&loop_);
  loop_open_ = false;
  registry_.clear();
  orgs_.ClearOrgs();
  server_list_.ClearServers();
}

// ---- engine host ----

void SocketContext::StopPass() {
  registry_.clear();
  CloseAll();
}

std::unique_ptr<PPkg> SocketContext::Deliver(std::unique_ptr<PPkg> packet) {
  const PkgProcessInfo* info = ProcessInfoOf(*packet);
  switch (info != nullptr ? info->kind : 0) {
    case kRouteOnline:
      return online_.PkgProcess(std::move(packet));
    case kRouteAdmin:
      return admin_.PkgProcess(std::move(packet));
    case kRouteMobile:
      return mobile_.PkgProcess(std::move(packet));
    case kRouteCenter:
      return center_.PkgProcess(std::move(packet));
    default:
      // UDP (7) and unknown kinds have no handler: the engine destroys the
      // packet.
      return packet;
  }
}

void SocketContext::SecondPass(int64_t now) {
  if (const size_t refused = ProcessConnectionBudget().TakeRefused()) {
    SockLog().Log("Refused %zu connections over the connection limits (open %zu of %zu)", refused,
                  ProcessConnectionBudget().Open(), ProcessConnectionBudget().MaxOpen());
  }
  udp_.RetryReopen();
  center_.Tick(now);
  login_.Tick(now);
  online_.Tick(now);
  api_.Tick(now);
  mobile_.Tick(now);
  admin_.Tick(now);
  relay_.Tick(now);
  pool_.Trim();
  PublishSocketGauges(servers_);
}

void SocketContext::ResumePass() {
  online_.ResumePass();
  admin_.ResumePass();
  center_.ResumePass();
  mobile_.ResumePass();
  login_.ResumePass();
  relay_.ResumePass();
}

bool SocketContext::AnyPaused() {
  return online_.PausedCount() + admin_.PausedCount() + center_.PausedCount() +
             mobile_.PausedCount() + login_.PausedCount() + relay_.PausedCount() !=
         0;
}

void SocketContext::Abandon(std::unique_ptr<PPkg> packet) { DisposeFilePacket(std::move(packet)); }

uint64_t SocketContext::ParkKey(const PPkg& packet) {
  const PkgProcessInfo* info = ProcessInfoOf(packet);
  if (info == nullptr) return 0;
  // Connection ids are unique across all listeners of the process.
  return info->conn_id;
}

size_t SocketContext::ParkBytes(const PPkg& packet) {
  const auto* piece = dynamic_cast<const PcsPkg_TransData*>(&packet);
  return piece != nullptr ? piece->capacity() : 0;
}

// ---- registry links ----

RoutingServer* SocketContext::ServerOf(LinkSide side) {
  switch (side) {
    case LinkSide::Pc:
      return &online_;
    case LinkSide::Mobile:
      return &mobile_;
    case LinkSide::Admin:
      return &admin_;
  }
  return nullptr;
}

bool SocketContext::bindConnection(LinkSide side, uint64_t conn, uint32_t id) {
  switch (side) {
    case LinkSide::Pc:
      return online_.BindUser(conn, id);
    case LinkSide::Mobile:
      return mobile_.BindUser(conn, id);
    case LinkSide::Admin:
      return admin_.BindAdmin(conn, id);
  }
  return false;
}

void SocketContext::closeConnection(LinkSide side, uint64_t conn, std::unique_ptr<PPkg> last) {
  RoutingServer* server = ServerOf(side);
  UVTcpSrvClient* client = server->FindConnection(conn);
  if (client == nullptr) return;
  bindConnection(side, conn, 0);
  if (last != nullptr) server->SendPacket(client, *last);
  route::CloseAfterSend(*client);
  // Nothing pending: no write completion will close it, so close it now.
  if (!client->Has(kTcpWriting)) client->Close();
}

bool SocketContext::sendToConnection(LinkSide side, uint64_t conn, PPkg& pkg) {
  return ServerOf(side)->SendToConnection(conn, pkg);
}

bool SocketContext::sendToCenter(PPkg& pkg) { return center_.SendToCenter(pkg); }

int64_t SocketContext::now() const { return CurrentSecond(); }
