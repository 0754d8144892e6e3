// Runs one of the development tools (or any program) as a child process for
// an end-to-end test: arguments and extra environment variables given, its
// standard output and error kept in files of a private temporary directory,
// waits on its output or its exit bounded by deadlines, and a child that is
// still running when the object goes is killed with its process group.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "devkit/deadline.h"
#include "support/devkit_peers.h"

namespace testsupport {

class ToolProcess {
 public:
  // Starts `program` with `args`; `env` entries ("NAME=value") are added to
  // (or replace) the inherited environment. Null with a reason in `error`.
  static std::unique_ptr<ToolProcess> Start(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::vector<std::string>& env,
                                            std::string* error);
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Standard output and error so far.
  std::string Out() const;
  std::string Err() const;

  // True once standard output holds `count` occurrences of `text`.
  bool WaitForOutput(const std::string& text, Millis timeout, size_t count = 1);
  // Waits for the exit; true with the exit code in `code` (128 + signal for
  // a killed child) when it ended within `timeout`.
  bool WaitExit(int* code, Millis timeout);
  // Sends `signal` to the child's process group.
  void Signal(int signal);
  bool Running();

 private:
  ToolProcess() = default;
  // Reaps the child without waiting; true once it has ended.
  bool Reap();

  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::string dir_;
  std::string out_path_;
  std::string err_path_;
};

// The absolute path of a sibling of `binary` (same directory) named `name`.
std::string SiblingPath(const std::string& binary, const std::string& name);

// Where temporary directories of tests go: IMNODE_TEST_TMPDIR, else
// /dev/shm, else /tmp.
const char* TempRoot();

// Counts the occurrences of `needle` in `text`.
size_t CountOf(const std::string& text, const std::string& needle);

}  // namespace testsupport
