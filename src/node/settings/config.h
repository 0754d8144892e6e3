// The node's JSON configuration file: the default document that "create"
// writes and the reading rules that "start" applies to the settings and the
// protocol keys of the node's context. Main thread, during start-up.
#pragma once

#include <json/json.h>

#include <string>
#include <string_view>
#include <vector>

#include "node/settings/global_data.h"
#include "oxlib/keys.h"

inline constexpr const char* kDefaultCenterPassword = "580397";
// The largest "log_keep_days" (a hundred years).
inline constexpr uint32_t kMaxLogKeepDays = 36500;

// What checking a configuration document found: errors stop a start, warnings
// (unknown keys) do not. Each is one line naming its key.
struct ConfigReport {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Fills `g` with a fresh default configuration: bind address 0.0.0.0,
// language "en", the default center password and its digest, a new random
// node identifier, created now, default ports. Paths are left as they are.
void MakeDefaultConfig(GlobalData& g);

// The JSON document for `g`, as "create" writes it (no key overrides).
Json::Value ConfigToJson(const GlobalData& g);

// The ten lines "create" prints after writing `path`.
std::vector<std::string> CreateSummary(const std::wstring& path, const GlobalData& g);

// Checks every key of the document: a known key whose value has the wrong
// type or is out of range is an error ("\"listen_ip\": expected a number or
// an IPv4 address text, got \"10.0.0.x\""; secrets are described, never
// quoted); an unknown key is a warning naming the closest known key (the
// first 20 by name, then one line counting the rest). Missing
// keys are fine: they keep their defaults.
ConfigReport CheckConfigDoc(const Json::Value& doc);

// CheckConfigDoc's errors, one per line, in `error`; true when there is none.
bool CheckConfig(const Json::Value& doc, std::string& error);

// The known key nearest to `name` by edit distance (case ignored).
std::string ClosestKnownKey(std::string_view name);

// An IPv4 listen address as the host-order number the file stores; 0 for
// every address.
uint32_t ListenIpNumber(const OxAddr& addr);

// The data root the document asks for: "path_data" as it is when absolute,
// under `program_dir` when relative, `program_dir` itself when missing.
std::wstring DataRootFor(const Json::Value& doc, const std::wstring& program_dir);

// The settings in force, one "key = value" line each, as "check" prints
// them; secrets show as "********".
std::vector<std::string> SettingsLines(const Json::Value& doc, const GlobalData& g,
                                       const ProtocolKeys& keys);

// Applies a parsed document to `g` and `keys`, in the documented
// order, after CheckConfig. Missing keys keep their defaults; zero ports
// other than the mobile port fall back to their defaults. The data root
// DataRootFor names becomes the data root when it differs from the current
// one. False with the problems in `error` (one per line) when CheckConfig
// fails or the data tree cannot be made there; `g` may then be partly
// applied and the node must not start.
bool ApplyConfig(const Json::Value& doc, GlobalData& g, ProtocolKeys& keys, std::string& error);

// The settings whose built-in values are public and so unsafe in
// production: "center_pwd" while it is the default password, and each of
// "packet_key", "mobile_key", "pair_key" whose value in `keys` is the shared
// default. Empty when none is.
std::vector<std::string> UnsafeDefaults(const GlobalData& g, const ProtocolKeys& keys);

// Reads and parses the file (byte-order mark and comments allowed).
bool ReadConfigFile(const std::wstring& path, Json::Value& doc);
