// The development center: a stand-in for the production center, for trying
// the node out and for end-to-end tests. It logs in to one or more nodes,
// feeds each the system configuration, the list of all nodes it serves and
// the organisations of a small directory and their data files, keeps every
// link alive (and logs in again when a node comes back), decides user,
// online and administrator logins from the directory, and carries frames for
// users on another node to that node. One reader thread per link feeds one
// dispatch loop, which alone decides and sends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "devkit/dev_directory.h"
#include "devkit/dev_wire.h"
#include "devkit/test_center.h"

namespace devkit {

// Where a node listens and what it expects from its center.
struct NodeTarget {
  std::string host = "127.0.0.1";
  uint16_t center_port = 5065;
  uint16_t login_port = 5055;
  std::string node_gid;
  std::string center_pwd = "580397";
};

// Reads a node configuration document: "listen_ip" (0 or missing means
// 127.0.0.1), "port_tcp_node", "port_tcp_login", "node_gid", "center_pwd"
// (missing ports and password take the node's defaults). False with a reason
// when "node_gid" is missing.
bool NodeTargetFromConfig(const Json::Value& doc, NodeTarget* target, std::string* error);
bool NodeTargetFromConfigFile(const std::string& path, NodeTarget* target, std::string* error);

// A line of the center's log (the text without a time stamp).
using DevLog = std::function<void(const std::string&)>;

class DevCenter {
 public:
  // Seconds between keep-alives on every link (the node closes a link that
  // is silent for 45 seconds) and between attempts to reach a node that is
  // down.
  static constexpr int kKeepaliveSeconds = 15;
  static constexpr int kRetrySeconds = 2;
  // Node ids are handed out from here, one per configured node, in order.
  static constexpr uint32_t kFirstNodeId = 1101;

  DevCenter(Directory directory, DevLog log);
  ~DevCenter();
  DevCenter(const DevCenter&) = delete;
  DevCenter& operator=(const DevCenter&) = delete;

  // Adds a node to serve; call before Run.
  void AddNode(const NodeTarget& target);

  // Serves the nodes until `stop` turns true: links come up as the nodes
  // accept them and are retried while they are down.
  void Run(const std::atomic<bool>& stop);

 private:
  struct Link {
    NodeTarget target;
    uint32_t node_id = 0;
    std::unique_ptr<TestCenter> center;  // null while down
    std::thread reader;
    std::atomic<bool> reading{false};
    uint64_t generation = 0;
    int64_t next_try = 0;       // monotonic seconds
    int64_t next_keepalive = 0;
    bool waiting = false;  // the wait for the node was logged
  };
  struct Event {
    size_t link = 0;
    uint64_t generation = 0;
    bool down = false;
    Bytes frame;
  };
  // Where a user is bound: link index and the node's connection id.
  struct Place {
    size_t link = 0;
    uint64_t conn = 0;
  };

  void Tick(int64_t now);
  bool BringUp(size_t i);
  void TakeDown(size_t i, const std::string& why);
  void SendDirectory(Link& link);
  void ReadLoop(size_t i, uint64_t generation);
  void Post(Event event);
  bool Pop(Event* event);

  void Dispatch(size_t i, const Bytes& frame);
  void OnUserLogin(size_t i, const PPkg_Unknown& req, const Bytes& frame);
  void OnOnlineLogin(size_t i, const PPkg_Unknown& req, const Bytes& frame);
  void OnAdminLogin(size_t i, const PPkg_Unknown& req, const Bytes& frame);
  void OnUserChange(size_t i, const Bytes& frame);
  void OnUserFrame(size_t i, PPkg_Unknown& pkg);
  // A node fetches an organisation data file (after each organisation list).
  void OnOrgFileRequest(size_t i, const Bytes& frame);
  // The link of a node id this center handed out, if any.
  std::optional<size_t> LinkOfNode(uint32_t node_id) const;
  // True when the frame's sender is the user bound to the connection its
  // route entry names (logged and false otherwise).
  bool SenderBound(size_t i, const PPkg_Unknown& pkg);
  // Sends the frame unchanged (route entries kept) to the node `node_id`.
  void PassOn(size_t i, const PPkg_Unknown& pkg, uint32_t node_id);
  void Acknowledge(size_t i, PPkg_Unknown& msg, uint8_t result);

  Directory dir_;
  DevLog log_;
  std::vector<std::unique_ptr<Link>> links_;
  std::map<uint32_t, Place> users_;
  std::map<uint32_t, std::string> tickets_;
  int64_t started_ = 0;  // the time stamp of the organisation files served  // user id -> ticket of the last login

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  std::atomic<bool> stopping_{false};
};

}  // namespace devkit
