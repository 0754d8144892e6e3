// What every thread of a started node shares, made once at start and handed
// to each part at construction: the settings read from the configuration,
// the protocol keys in force, the node's own id, the system configuration
// the center distributes and the three logs. The settings and keys are filled on the main thread
// before any worker starts and only read afterwards; the node id is assigned
// by the center link on the socket thread at each center login and read by
// the socket and file threads (relaxed atomic); the system configuration
// store locks itself; each log is written by its own thread only (UI: the
// main thread, Sock: the socket thread, File: the file thread).
// Tests build a context of their own instead of changing process state.
#pragma once

#include <atomic>
#include <cstdint>

#include "node/settings/global_data.h"
#include "node/settings/syscfg_store.h"
#include "oxlib/keys.h"
#include "oxlib/log.h"

class NodeContext {
 public:
  NodeContext() = default;
  NodeContext(const NodeContext&) = delete;
  NodeContext& operator=(const NodeContext&) = delete;

  GlobalData settings;
  ProtocolKeys keys = DefaultProtocolKeys();
  SysCfgStore syscfg;
  // Writing a line does not change what the context says, so threads that
  // only read the context may still log.
  mutable OxLogFile ui_log;
  mutable OxLogFile sock_log;
  mutable OxLogFile file_log;

  // Points the logs at the log directory of the settings' data root (each
  // opens its file with its first line).
  void OpenLogs() {
    ui_log.Init(settings.ui_log_prefix, L"UI", true);
    sock_log.Init(settings.sock_log_prefix, L"Sock", true);
    file_log.Init(settings.file_log_prefix, L"File", true);
  }

  // 0 until the center's login assigns the id, and again after the socket
  // thread stopped; every packet the node builds carries it as its sender.
  uint32_t node_id() const { return node_id_.load(std::memory_order_relaxed); }
  void set_node_id(uint32_t id) { node_id_.store(id, std::memory_order_relaxed); }

  // True when `id` is this node's assigned id (never for 0).
  bool IsNodeId(uint32_t id) const { return id != 0 && id == node_id(); }

 private:
  std::atomic<uint32_t> node_id_{0};
};
