// The socket thread's objects and the passes the engine drives over them.
#include "node/socket/socket_context.h"

#include <malloc.h>

#include "metrics/counters.h"
#include "node/socket/file_bridge.h"
#include "node/file/file_service.h"
#include "protocol/process_info.h"
#include "node/socket/socket_gauges.h"
#include "oxlib/message.h"
#include "uv/clock.h"
#include "protocol/pkg_trans.h"
#include "oxlib/log.h"
#include "uv/sockaddr.h"
#include "uv/tcp_server.h"

#include <cstring>

namespace {

// The smallest share of the budget a listener gets, however small the budget.
constexpr size_t kMinShare = 4;

OxAddr ListenAddress(const OxAddr& configured) {
  if (configured.family != kAddrFamilyNone) return configured;
  OxAddr any;
  SetAnyIPv4(any);
  return any;
}

// What an operator reads when a listener did not open: its address, its name
// and the system's reason.
std::string ListenFailure(const char* name, const OxAddr& addr, uint16_t port, int uv_error) {
  return "cannot listen on " + AddrPortText(addr, port) + " (" + name + "): " +
         (uv_error < 0 ? std::strerror(-uv_error) : "the socket could not be made");
}

}  // namespace

ListenPlan ListenPlanFrom(const NodeContext& node) {
  const GlobalData& g = node.settings;
  ListenPlan plan;
  plan.addr = g.listen_addr;
  plan.ports = g.ports;
  plan.center_pwd_digest = g.center_pwd_digest;
  plan.api_size_kib = node.syscfg.GetUnsigned(kSysCfgTransUpgrade);
  plan.api_elsewhere = g.api.Enabled();
  return plan;
}

SocketContext::SocketContext(SocketEngine& engine, NodeContext& node, FileService* file)
    : engine_(engine),
      pool_(BufferPool::kDefaultIdleLimit, BufferPool::kDefaultIdleLimit),
      budget_(ConnectionsForOpenFileLimit(), ConnectionBudget::kMaxPendingPerAddress),
      router_(node, &engine_, &registry_, &orgs_, &server_list_, file),
      udp_(router_, &pool_, &ids_),
      center_(router_, &pool_, &ids_),
      admin_(router_, &pool_, &ids_),
      login_(router_, &pool_, &ids_),
      online_(router_, &pool_, &ids_),
      relay_(router_, &pool_, &ids_),
      mobile_(router_, &pool_, &ids_),
      api_(router_, &pool_, &ids_),
      registry_(router_),
      desk_(router_, engine_, Listeners(), *this) {
  router_.Attach({&center_, &login_, &online_, &mobile_, &admin_, &relay_, &api_});
  orgs_.SetStores(file != nullptr ? &file->Stores() : nullptr);
  orgs_.SetRequester([this](std::unique_ptr<PcsPkg_TransFile> request, std::wstring local_path) {
    return router_.RequestFile(std::move(request), std::move(local_path));
  });
}

std::vector<FramedListener*> SocketContext::Listeners() {
  return {&center_, &admin_, &login_, &online_, &relay_, &mobile_, &api_};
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
  for (FramedListener* listener : Listeners()) listener->SetLoop(&loop_);
  SetShares();
  udp_.SetLoop(&loop_);
  registry_.Clear();
  if (!engine_.Start(&loop_, this, tid)) return false;
  // From here the file thread's answers and pieces go to the engine, and
  // its "room again" notices to this thread's mailbox.
  if (FileService* fs = router_.file()) {
    fs->SetOutlet(
        [this](std::vector<std::unique_ptr<PPkg>>& packets) { engine_.PostPackets(packets); });
    fs->SetRoomNotice([tid] { PostThreadMessage(tid, kMsgFileRoom, nullptr, nullptr); });
  }
  return true;
}

void SocketContext::SetShares() {
  // No listener may take the whole budget: the users' listeners leave an
  // eighth to the others, and those that never log in (login, API) or
  // prove nothing by their login (relay) get a part of it. The center link
  // has places of its own, outside the budget.
  const size_t all = budget_.MaxOpen();
  auto part = [all](size_t divisor) { return std::max<size_t>(all / divisor, kMinShare); };
  const size_t users = all - all / 8;
  center_.SetBudget(&budget_, {TcpSrvCenter::kPlaces, TcpSrvCenter::kPlacesPerAddress, true});
  online_.SetBudget(&budget_, {users});
  mobile_.SetBudget(&budget_, {users});
  admin_.SetBudget(&budget_, {part(8)});
  login_.SetBudget(&budget_, {part(4)});
  relay_.SetBudget(&budget_, {part(4), TcpSrvRelay::kMaxPerAddress});
  api_.SetBudget(&budget_, {part(16)});
}

bool SocketContext::StartListeners(const ListenPlan& plan) {
  const OxAddr addr = ListenAddress(plan.addr);
  const NodePorts& p = plan.ports;
  udp_.SetPorts(p.online, p.relay);
  OxLogFile& log = router_.SockLog();
  start_failures_.clear();
  // Logs the failure line of a listener that did not open (none for the
  // relay listener) and keeps what an operator needs to know.
  auto opened = [&](bool ok, const char* name, const char* log_format, uint16_t port, int error) {
    if (ok) return;
    if (log_format != nullptr) log.Log(log_format, static_cast<int>(port));
    start_failures_.push_back(ListenFailure(name, addr, port, error));
  };
  bool ok = udp_.Bind(addr, p.udp);
  opened(ok, "udp", "Listen udp_port failed,port:%d", p.udp, udp_.last_error());
  struct Step {
    UVTcpSrv& server;
    bool ok;
    const char* name;
    const char* log_format;
    uint16_t port;
  };
  const Step steps[] = {
      {center_, center_.Listen(addr, p.node, plan.center_pwd_digest), "center",
       "Listen node_tcp_port failed,port:%d", p.node},
      {admin_, admin_.Listen(addr, p.admin), "admin", "Listen admin_tcp_port failed,port:%d", p.admin},
      {login_, login_.Listen(addr, p.login), "login", "Listen login_tcp_port failed,port:%d", p.login},
      {online_, online_.Listen(addr, p.online), "online", "Listen online_tcp_port failed,port:%d",
       p.online},
      {relay_, relay_.Listen(addr, p.relay), "relay", nullptr, p.relay},
      {mobile_, mobile_.Listen(addr, p.mobile), "mobile", "Listen mobile_tcp_port failed,port:%d",
       p.mobile},
  };
  for (const Step& step : steps) {
    opened(step.ok, step.name, step.log_format, step.port, step.server.last_error());
    ok = ok && step.ok;
  }
  // With the operator's API on, its own server holds the API port.
  if (!plan.api_elsewhere) {
    const bool api_ok = api_.Listen(addr, p.api, plan.api_size_kib);
    opened(api_ok, "api", "Listen https_API_port failed,port:%d", p.api, api_.last_error());
    ok = ok && api_ok;
  }
  return ok;
}

void SocketContext::CloseAll() {
  udp_.Close();
  for (FramedListener* listener : Listeners()) listener->Stop();
}

void SocketContext::AbortStart() {
  DetachFileService();
  CloseAll();
  engine_.Stop();
  Run();
}

void SocketContext::Run() { uv_run(&loop_, UV_RUN_DEFAULT); }

void SocketContext::DetachFileService() {
  FileService* fs = router_.file();
  if (fs == nullptr) return;
  fs->SetOutlet({});
  fs->SetRoomNotice({});
}

void SocketContext::Finish() {
  DetachFileService();
  if (!loop_open_) return;
  uv_loop_close(&loop_);
  loop_open_ = false;
  registry_.Clear();
  orgs_.ClearOrgs();
  server_list_.ClearServers();
}

// ---- engine host ----

void SocketContext::StopPass() {
  desk_.Abandon();
  registry_.Clear();
  CloseAll();
}

std::unique_ptr<PPkg> SocketContext::Deliver(std::unique_ptr<PPkg> packet) {
  return router_.Deliver(std::move(packet));
}

void SocketContext::SecondPass(int64_t now) {
  if (const size_t refused = budget_.TakeRefused()) {
    router_.SockLog().Log("Refused %zu connections over the connection limits (open %zu of %zu)",
                          refused, budget_.Open(), budget_.MaxOpen());
  }
  udp_.RetryReopen();
  for (FramedListener* listener : Listeners()) listener->Tick(now);
  router_.peer_log().Flush(router_.SockLog(), now);
  const uint32_t trimmed = pool_.Counters().trimmed;
  pool_.Trim();
  // Buffers given back leave free pages among the live objects of the
  // thread's heap, which the allocator keeps until asked: hand them back.
  if (pool_.Counters().trimmed != trimmed) malloc_trim(0);
  metrics::Node().queued_bytes.Set(static_cast<int64_t>(pool_.QueuedBytes()));
  PublishSocketGauges(router_);
  if (desk_.DrainTick(now)) PostMainMessage(OxMainTid(), kMsgDrained, nullptr, nullptr);
}

void SocketContext::ResumePass() {
  for (FramedListener* listener : Listeners()) listener->ResumePass();
}

void SocketContext::RoomPass() {
  for (FramedListener* listener : Listeners()) listener->RoomPass();
}

bool SocketContext::AnyPaused() {
  size_t paused = 0;
  for (FramedListener* listener : Listeners()) paused += listener->PausedCount();
  return paused != 0;
}

void SocketContext::PassDone() {
  if (router_.file() != nullptr) router_.file()->WakeForQueued();
  desk_.Slice();
}

void SocketContext::Message(OxMessage& msg) {
  if (msg.code == kMsgApiQuery) {
    desk_.Take(msg);
  } else if (msg.code == kMsgDrain) {
    desk_.StartDrain(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(msg.param1)),
                     CurrentSecond());
  }
}

void SocketContext::StopAccepting() {
  online_.StopAccepting();
  for (FramedListener* listener : std::initializer_list<FramedListener*>{&admin_, &login_, &relay_, &mobile_}) {
    listener->CloseServer();
  }
}

void SocketContext::Abandon(std::unique_ptr<PPkg> packet) {
  DisposeFilePacket(router_, std::move(packet));
}

uint64_t SocketContext::ParkKey(const PPkg& packet) {
  const PkgProcessInfo* info = ProcessInfoOf(packet);
  if (info == nullptr) return 0;
  // Connection ids are unique across all listeners of the process.
  return info->conn_id;
}

size_t SocketContext::ParkBytes(const PPkg& packet) {
  const auto* piece = PkgAs<PcsPkg_TransData>(&packet);
  return piece != nullptr ? piece->capacity() : 0;
}
