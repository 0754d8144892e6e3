// File transfer through the node against a raw loopback copy: a user of the
// development center uploads a file to a node and downloads it back, and the
// same bytes are copied file -> TCP loopback -> file by this process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

// CPU milliseconds per MiB moved at each end of a copy, one value per round.
// The loopback's work lands on whichever end's thread the kernel ran it in,
// so only the two ends together compare with another copy's.
struct CopyCpu {
  std::vector<double> sender, receiver;
};

struct FileFigures {
  double upload_mib_s = 0;
  double download_mib_s = 0;
  double raw_mib_s = 0;
  int rounds = 0;     // rounds measured
  std::string error;  // empty when every figure was measured
  // Each round's rates, MiB/s, in the order measured.
  std::vector<double> raw_rounds, upload_rounds, download_rounds;
  // Raw: this process's two threads; upload: the client sends, the node
  // receives (every thread of it); download: the node sends.
  CopyCpu raw_cpu, upload_cpu, download_cpu;
  // The node's share of upload_cpu and download_cpu by thread name.
  std::map<std::string, std::vector<double>> upload_node_threads, download_node_threads;
};

// The middle value (the upper of the two middle ones for an even count); 0 for none.
double Median(std::vector<double> values);

// Writes a file of `bytes` bytes of a fixed pattern at `path`.
bool MakeFile(const std::string& path, size_t bytes);

// Removes every regular file under `store` (a node's "file/" store).
void RemoveStoredFiles(const std::string& store);

// Runs `rounds` rounds of the three copies (raw, upload, download) of a file
// of `mib` MiB made under `dir` with the node `binary`; each figure is the
// median of its rounds. Files are removed afterwards. With `profile`, the
// first 3 s of the first round's upload and download are sampled into
// /tmp/imnode-bench-upload.data and /tmp/imnode-bench-download.data.
FileFigures MeasureFileTransfer(const std::string& binary, const std::string& dir, size_t mib,
                                int rounds, bool profile);

}  // namespace bench
