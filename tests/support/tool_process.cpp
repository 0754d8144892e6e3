// Tool processes for end-to-end tests: fork/exec with captured output.
#include "support/tool_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "support/node_launcher.h"

extern char** environ;

namespace testsupport {
// Same parent choice as the node launcher: the variable, else a writable /dev/shm, else /tmp.
const char* TempRoot() {
  if (const char* chosen = std::getenv("IMNODE_TEST_TMPDIR")) return chosen;
  return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

namespace {

// The inherited environment with `extra` added or replacing same-named entries.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    // The name is the text before the first '='. For example, extra "PATH=/x" drops an inherited
    // "PATH=/bin", and the extras are appended after the kept entries.
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra) replaced |= x.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  // The pointers point into texts, which must outlive them and must not be resized meanwhile.
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character after each match, so matches may overlap: "aa" occurs twice
  // in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string SiblingPath(const std::string& binary, const std::string& name) {
  size_t slash = binary.rfind('/');
  // For example, "/opt/bin/tool" and "helper" give "/opt/bin/helper"; a binary path without a
  // slash gives the name alone.
  return slash == std::string::npos ? name : binary.substr(0, slash + 1) + name;
}

std::unique_ptr<ToolProcess> ToolProcess::Start(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env,
                                                std::string* error) {
  std::unique_ptr<ToolProcess> p(new ToolProcess());
  std::string tmpl = std::string(TempRoot()) + "/imnode-tool-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    *error = "cannot make a temporary directory";
    return nullptr;
  }
  p->dir_ = tmpl;
  p->out_path_ = p->dir_ + "/stdout";
  p->err_path_ = p->dir_ + "/stderr";
  // These descriptors are close-on-exec, but dup2 copies lack that flag, so the child keeps them
  // only as 0, 1 and 2.
  int out = ::open(p->out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(p->err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = MergedEnv(env);
  std::vector<char*> argv = Pointers(argv_texts);
  std::vector<char*> envp = Pointers(env_texts);
  // Fork happens only when all three descriptors opened.
  if (out >= 0 && err >= 0 && null_in >= 0) p->pid_ = ::fork();
  if (p->pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(null_in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  for (int fd : {out, err, null_in}) {
    if (fd >= 0) ::close(fd);
  }
  if (p->pid_ < 0) {
    *error = "cannot start " + program;
    return nullptr;
  }
  ::setpgid(p->pid_, p->pid_);
  // Child and parent both set the process group, so it exists before any signal to -pid_,
  // whichever runs first.
  return p;
}

ToolProcess::~ToolProcess() {
  // A tool still running is killed with its whole group, then by pid, and reaped with a blocking
  // wait.
  if (pid_ > 0 && !Reap()) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty() && !std::getenv("IMNODE_KEEP_TEST_DIRS")) {
    ::unlink(out_path_.c_str());
    ::unlink(err_path_.c_str());
    ::rmdir(dir_.c_str());
  }
}

std::string ToolProcess::Out() const { return ReadWholeFile(out_path_); }
std::string ToolProcess::Err() const { return ReadWholeFile(err_path_); }

bool ToolProcess::Reap() {
  if (exited_) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  exited_ = true;
  // A normal exit gives its code and a signal death gives 128 plus the signal; for example,
  // SIGKILL (9) gives 137.
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool ToolProcess::Running() { return !Reap(); }

bool ToolProcess::WaitForOutput(const std::string& text, Millis timeout, size_t count) {
  // The whole stdout file is reread every 20 ms until the text occurs count times.
  return WaitUntil([&] { return CountOf(Out(), text) >= count; }, timeout, Millis(20));
}

bool ToolProcess::WaitExit(int* code, Millis timeout) {
  // code is written only when the tool ended within the timeout.
  if (!WaitUntil([&] { return Reap(); }, timeout, Millis(20))) return false;
  *code = code_;
  return true;
}

void ToolProcess::Signal(int signal) {
  // Signals the whole process group, and only while the tool is not yet reaped.
  if (pid_ > 0 && !Reap()) ::kill(-pid_, signal);
}

}  // namespace testsupport
