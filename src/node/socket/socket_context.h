// Everything the socket thread owns, wired together: the event loop, the
// buffer pool, the connection ids and the connection budget, the router
// (through which the node's context reaches the listeners), the UDP socket, the seven listeners, the
// online-user registry and the organisation data. It is the socket engine's
// host (stop pass, cross-thread delivery through the router, the per-second
// and resume passes over its listeners). The socket thread builds one per
// run with the file service it was given; tests build one on a loop of their
// own, with a file service of theirs or none, and look at its parts through
// the accessors. Socket thread only.
#pragma once

#include <uv.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "node/settings/node_context.h"
#include "node/socket/admin_server.h"
#include "node/socket/api_desk.h"
#include "node/socket/api_server.h"
#include "node/socket/center_link.h"
#include "node/socket/login_server.h"
#include "node/socket/mobile_server.h"
#include "node/socket/online_registry.h"
#include "node/socket/online_server.h"
#include "node/socket/org_cache.h"
#include "node/socket/relay_server.h"
#include "node/socket/router.h"
#include "node/socket/server_list.h"
#include "node/socket/socket_engine.h"
#include "node/socket/udp_server.h"
#include "uv/buffer.h"

// Where the listeners open: one address for all, a port per listener.
struct ListenPlan {
  OxAddr addr{};  // family none: every local IPv4 address
  NodePorts ports;
  std::string center_pwd_digest;  // what the center's login must carry
  uint32_t api_size_kib = 0;      // system setting "trans_upgrade"
  // The operator API serves the API port from a thread of its own: the
  // socket thread leaves the port alone.
  bool api_elsewhere = false;
};

// The plan the node's settings and system configuration give.
ListenPlan ListenPlanFrom(const NodeContext& node);

class SocketContext : public SocketEngineHost, public DrainHost {
 public:
  // `engine`, `node` and `file` (null: no file service; transfer frames
  // wait) must outlive the context. The connection budget is sized from the
  // open-file limit in force now.
  SocketContext(SocketEngine& engine, NodeContext& node, FileService* file = nullptr);
  SocketContext(const SocketContext&) = delete;
  SocketContext& operator=(const SocketContext&) = delete;
  ~SocketContext() override;

  // Initialises the loop and starts the engine, whose mailbox is the queue
  // of thread `tid`. False when the loop cannot be made.
  bool Init(uint64_t tid);
  // Opens the UDP socket and the listeners in their fixed order; each
  // failure is logged and the rest are still tried. True when all opened.
  bool StartListeners(const ListenPlan& plan);
  // After StartListeners: one line per socket that did not open, "cannot
  // listen on <address>:<port> (<listener>): <system error text>".
  const std::vector<std::string>& start_failures() const { return start_failures_; }
  // After a failed start: closes every listener and the engine and lets the
  // loop finish the closes.
  void AbortStart();
  // Runs the loop until the stop pass has closed every handle.
  void Run();
  // Closes the loop and empties the registry; the context is then spent.
  void Finish();

  uv_loop_t* loop() { return &loop_; }
  Router& router() { return router_; }
  ConnectionBudget& budget() { return budget_; }
  OnlineRegistry& registry() { return registry_; }
  TcpSrvCenter& center() { return center_; }
  TcpSrvLogin& login() { return login_; }
  TcpSrvOnline& online() { return online_; }
  TcpMobileSrv& mobile() { return mobile_; }
  TcpSrvAdmin& admin() { return admin_; }
  TcpSrvRelay& relay() { return relay_; }
  OaSrv& api() { return api_; }
  ApiDesk& desk() { return desk_; }

  // ---- SocketEngineHost ----
  void StopPass() override;
  std::unique_ptr<PPkg> Deliver(std::unique_ptr<PPkg> packet) override;
  void SecondPass(int64_t now) override;
  void ResumePass() override;
  void RoomPass() override;
  bool AnyPaused() override;
  // Wakes the file service for the pieces the pass queued.
  void PassDone() override;
  void Abandon(std::unique_ptr<PPkg> packet) override;
  uint64_t ParkKey(const PPkg& packet) override;
  size_t ParkBytes(const PPkg& packet) override;
  // The operator API's queries and the drain's start.
  void Message(OxMessage& msg) override;

  // ---- DrainHost ----
  void StopAccepting() override;

 private:
  // The TCP listeners in the order they are opened, ticked and stopped.
  std::vector<FramedListener*> Listeners();
  // Gives each listener its share of the connection budget.
  void SetShares();
  // Stops the file thread's posts to the engine before the engine goes.
  void DetachFileService();
  void CloseAll();

  SocketEngine& engine_;
  uv_loop_t loop_{};
  bool loop_open_ = false;
  BufferPool pool_;
  ConnectionIdCounter ids_;
  ConnectionBudget budget_;
  Router router_;
  UdpSrv udp_;
  TcpSrvCenter center_;
  TcpSrvAdmin admin_;
  TcpSrvLogin login_;
  TcpSrvOnline online_;
  TcpSrvRelay relay_;
  TcpMobileSrv mobile_;
  OaSrv api_;
  OnlineRegistry registry_;
  OrgCache orgs_;
  ServerList server_list_;
  ApiDesk desk_;
  std::vector<std::string> start_failures_;
};
