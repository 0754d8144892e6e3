// Starts the real node binary for a test or a benchmark: a private
// temporary data directory, a configuration file written from NodeOptions, the
// process kept in the foreground, and its console output and daily logs kept
// so that a failing test can show what the node said.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include <json/json.h>

#include "devkit/deadline.h"
#include "devkit/loopback.h"
#include "support/devkit_peers.h"

namespace testsupport {

// What goes into the node's configuration file.
struct NodeOptions {
  std::string binary;                    // path of the node executable
  uint32_t listen_ip = LoopbackHostOrder(2);
  uint16_t port_login = 15055;
  uint16_t port_node = 15065;
  uint16_t port_admin = 15085;
  uint16_t port_mobile = 15058;
  uint16_t port_api = 15086;
  std::string node_gid;                  // empty: a random 32-digit identifier
  std::string center_pwd = "580397";
  bool debug = true;                     // detail lines help when a test fails
  Json::Value extra = Json::objectValue;  // further keys, e.g. "packet_key"
};

// One running node process. Its temporary directory is made under
// IMNODE_TEST_TMPDIR, else /dev/shm, else /tmp. Destroying it kills a node
// that is still running and removes the directory unless IMNODE_KEEP_TEST_DIRS
// is set.
class NodeProcess {
 public:
  // Writes the configuration, starts the binary with `start <config path>` and
  // IMNODE_FOREGROUND=1, and waits until the center, login and online ports
  // accept connections. Returns null and fills `error` (with the node's output)
  // when the node exits or the ports stay closed until `timeout`. The node is
  // killed when the thread that started it ends, so that a crashed test
  // leaves no node behind holding the fixed ports.
  static std::unique_ptr<NodeProcess> Start(const NodeOptions& options, std::string* error,
                                            Millis timeout = Millis(15000));

  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Sends SIGTERM and waits for the exit. True when the process ended within
  // `timeout`; `exit_status` gets the waitpid status. A node that does not end
  // in time is killed and false is returned.
  bool Stop(int* exit_status, Millis timeout = Millis(10000));

  // Kills the process at once (SIGKILL: the node cleans nothing up) and
  // reaps it.
  void Kill();
  // Starts the binary again on the same configuration and data directory
  // once the process has ended; waits for the ports as Start does.
  bool Restart(std::string* error, Millis timeout = Millis(15000));
  // True while the process has not exited (reaps it when it has).
  bool Running();

  const NodeOptions& options() const { return options_; }
  std::string host() const { return HostOrderToText(options_.listen_ip); }
  pid_t pid() const { return pid_; }
  // Data root as written to "path_data", ending in "/".
  const std::string& data_dir() const { return data_dir_; }
  const std::string& config_path() const { return config_path_; }
  // The node identifier written to "node_gid".
  const std::string& node_gid() const { return options_.node_gid; }

  // Contents of the center status file; empty string when missing or empty.
  std::string ReadCenterFile() const;
  // True when the center status file exists (even if empty).
  bool CenterFileExists() const;
  // The node's standard output and error and every file under "log/", with
  // headings, for failure messages.
  std::string Logs() const;

 private:
  NodeProcess() = default;
  bool Launch(std::string* error);
  bool Spawn(std::string* error);
  bool WaitForPorts(Millis timeout, std::string* error);

  NodeOptions options_;
  std::string root_;         // temporary directory owned by this object
  std::string data_dir_;
  std::string config_path_;
  std::string console_path_;
  pid_t pid_ = -1;
  int exit_status_ = 0;
  bool exited_ = false;
};

// The last octet of a loopback address in [first, last], trying `start`
// first and then the following ones (wrapping), on which nothing accepts on
// the fixed online port: nodes started at the same time by other test runs
// on this machine then keep to their own addresses. Returns `start` when
// every address is taken.
uint8_t QuietLoopbackOctet(uint8_t first, uint8_t last, uint8_t start);

// Tries one TCP connection to host:port; true when it was accepted.
bool PortAccepts(const std::string& host, uint16_t port);

// Reads a whole file; empty string when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace testsupport
