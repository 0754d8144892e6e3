// Chat under file traffic: pairs of bound clients chat on one node, paced at
// half the node's chat peak, while other clients of the same node upload and
// download files without pause; chat latency with and without the files, and
// the file rates with and without the chat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/traffic.h"

namespace bench {

struct MixedOptions {
  size_t pairs = 100;
  size_t size = 200;        // chat message bytes
  size_t file_mib = 256;    // size of each file moved
  size_t uploaders = 4;
  size_t downloaders = 4;
  int rounds = 3;           // alternations of files alone and files with chat
  PhaseOptions chat;        // measure time and window of every chat phase
  std::string dir;          // where the files are made (the node's data root is apart)
  bool profile = false;     // perf of the node in the first round with chat
};

struct MixedFigures {
  PhaseResult peak;         // chat alone, unpaced
  PhaseResult quiet;        // chat alone, paced at half the peak
  double rate = 0;          // the pace, frames/s
  // Each round's chat with the files moving, and the file rates (MiB/s, all
  // uploaders together, all downloaders together) alone and with the chat.
  std::vector<PhaseResult> loaded;
  std::vector<double> upload_alone, download_alone, upload_with_chat, download_with_chat;
  uint64_t uploads_done = 0, downloads_done = 0;  // whole files moved
  std::string error;        // empty when every figure was measured
};

// Starts a node with `binary` and measures the figure; bounded by the
// options (a stalled transfer fails within seconds).
MixedFigures MeasureMixedLoad(const std::string& binary, const MixedOptions& options);

}  // namespace bench
