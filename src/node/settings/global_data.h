// The node's settings: the data root and the paths derived from it, the
// values read from the configuration file and the listener ports. Part of
// the node's context (node_context.h): filled on the main thread during
// start-up, before any worker thread exists, and only read afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "node/settings/api_settings.h"
#include "oxlib/address.h"
#include "oxlib/guid.h"

// Built-in listener ports; the online and relay ports cannot be configured.
inline constexpr uint16_t kDefaultPortAdmin = 5085;
inline constexpr uint16_t kDefaultPortMobile = 5058;
inline constexpr uint16_t kDefaultPortApi = 5086;
inline constexpr uint16_t kDefaultPortLogin = 5055;
inline constexpr uint16_t kDefaultPortNode = 5065;
inline constexpr uint16_t kPortOnline = 5056;
inline constexpr uint16_t kPortRelay = 5057;
// "log_keep_days" when missing: daily logs older than 30 days are removed.
inline constexpr uint32_t kDefaultLogKeepDays = 30;

// The ports the socket thread opens its listeners on. UDP shares the login
// port's number.
struct NodePorts {
  uint16_t admin = kDefaultPortAdmin;
  uint16_t mobile = kDefaultPortMobile;
  uint16_t api = kDefaultPortApi;
  uint16_t login = kDefaultPortLogin;
  uint16_t node = kDefaultPortNode;
  uint16_t udp = kDefaultPortLogin;
  uint16_t online = kPortOnline;
  uint16_t relay = kPortRelay;
};

class GlobalData {
 public:
  // Accepted in the configuration file and written back, with no effect:
  // the threads wait on their mailboxes instead of sleeping between polls.
  bool vms = false;
  std::wstring language = L"en";
  std::wstring program_dir;       // directory of the executable, ending in "/"
  std::wstring data_root;         // current data root, ending in "/"
  std::wstring ui_log_prefix;
  std::wstring sock_log_prefix;
  std::wstring file_log_prefix;
  std::wstring sys_path, org_path, user_path, grp_path, grpe_path, file_path, tmp_path,
      sharefile_path, pic_path, pics_path, wb_path;
  std::wstring center_file;  // data_root + "center.txt"
  int32_t bits = 0;
  std::string center_pwd_digest;  // SHA-256 of center_pwd, 32 raw bytes
  std::string center_pwd;

  bool debug = false;
  OxAddr listen_addr;  // family none: every local address
  OxGuid node_gid;
  uint64_t cfg_created = 0;
  NodePorts ports;
  std::string metrics_addr;  // "HOST:PORT" of the metrics endpoint; empty: off
  ApiSettings api;           // the operator API on the API port
  uint32_t log_keep_days = kDefaultLogKeepDays;  // 0 keeps every daily log

  // Makes `program_directory` (ending in "/") the program directory and the
  // data root, building the tree there. False when the tree cannot be made.
  bool InitPathsAt(const std::wstring& program_directory);

  // Makes `root` the data root: creates (0700, existing ones count as made)
  // log/ sys/ user/ org/ grp/ grpe/ file/ tmp/ sharefile/ pic/ pics/ wb/ and
  // sharefile/0/ under it, then sets the derived paths and re-initialises
  // the three logs under the new prefixes. Names are appended to `root`
  // directly, so it should end in "/". On failure nothing changes.
  bool SetDataRoot(const std::wstring& root);
};
