// The node's JSON configuration file: the default document that "create"
// writes and the reading rules that "start" applies to the settings and the
// protocol keys of the node's context. Main thread, during start-up.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "node/settings/global_data.h"
#include "oxlib/keys.h"

inline constexpr const char* kDefaultCenterPassword = "580397";

// Fills `g` with a fresh default configuration: bind address 0.0.0.0,
// language "en", the default center password and its digest, a new random
// node identifier, created now, default ports. Paths are left as they are.
void MakeDefaultConfig(GlobalData& g);

// The JSON document for `g`, as "create" writes it (no key overrides).
Json::Value ConfigToJson(const GlobalData& g);

// The ten lines "create" prints after writing `path`.
std::vector<std::string> CreateSummary(const std::wstring& path, const GlobalData& g);

// Checks what could make the node run wrongly rather than fall back to a
// default: malformed "packet_key", "mobile_key", "pair_key" or
// "metrics_addr". False with a one-line reason in `error`.
bool CheckConfig(const Json::Value& doc, std::string& error);

// Applies a parsed document to `g` and `keys`, in the documented
// order. Numbers use an unsigned conversion in which missing, non-numeric,
// negative and too large values read 0; zero ports other than the mobile
// port fall back to their defaults. A "path_data" different from the current
// root becomes the data root (a relative one is taken from the program
// directory). False with a one-line reason in `error` when CheckConfig fails
// or the data tree cannot be made under "path_data"; `g` may then be
// partly applied and the node must not start.
bool ApplyConfig(const Json::Value& doc, GlobalData& g, ProtocolKeys& keys, std::string& error);

// The settings whose built-in values are public and so unsafe in
// production: "center_pwd" while it is the default password, and each of
// "packet_key", "mobile_key", "pair_key" whose value in `keys` is the shared
// default. Empty when none is.
std::vector<std::string> UnsafeDefaults(const GlobalData& g, const ProtocolKeys& keys);

// Reads and parses the file (byte-order mark and comments allowed).
bool ReadConfigFile(const std::wstring& path, Json::Value& doc);
