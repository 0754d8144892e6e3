// The node's side of the benchmarks: a node process started with the test
// launcher, logged in by the scripted center, and PC clients brought online
// in bulk on plain non-blocking sockets, so that many logins are in flight at
// once instead of one round trip per client.
#pragma once

#include <json/json.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/peers.h"
#include "bench/traffic.h"
#include "devkit/test_center.h"
#include "support/node_launcher.h"

namespace bench {

// A running node with a logged-in center that has sent its directory.
struct NodeUnderTest {
  std::unique_ptr<testsupport::NodeProcess> process;
  std::unique_ptr<devkit::TestCenter> center;
  std::string host;
};

// Starts `binary` with details off on a free loopback address, with the
// further configuration keys of `extra`; null with `error`.
std::unique_ptr<testsupport::NodeProcess> LaunchNode(const std::string& binary,
                                                     std::string* error,
                                                     const Json::Value& extra = Json::objectValue);

// LaunchNode, then the scripted center logs in and sends the directory.
std::unique_ptr<NodeUnderTest> StartNode(const std::string& binary, std::string* error,
                                         const Json::Value& extra = Json::objectValue);

// Online clients for `uids`: connected to the online port, logged in, bound
// by the center and answered. Stops at the first failure with `error` set and
// returns the clients bound so far. `seconds` gets the elapsed time.
std::vector<int> BindClients(NodeUnderTest& node, const std::vector<uint32_t>& uids,
                             std::string* error, double* seconds);

// Pairs of bound clients chatting to each other (2 * pairs endpoints).
Endpoints NodePairs(NodeUnderTest& node, size_t pairs, size_t size, std::string* error);

// Bound clients that each send to a user that is not on the node, so that
// every frame goes to the center. Delivery is counted by a CenterCounter.
Endpoints NodeForwarders(NodeUnderTest& node, size_t senders, size_t size, std::string* error);

// Reads the center link on its own thread and counts every chat frame by its
// sender (index = sender - first benchmark uid) until destroyed.
class CenterCounter {
 public:
  CenterCounter(devkit::TestCenter& center, Delivered& delivered, size_t senders);
  ~CenterCounter();
  CenterCounter(const CenterCounter&) = delete;
  CenterCounter& operator=(const CenterCounter&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bench
