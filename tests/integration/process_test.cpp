// The node binary's process life: usage text, "create" next to the
// executable, refused starts with a clear error, and a started node that ends
// in order on SIGTERM or on the "stop" command, in the foreground or detached.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/deadline.h"
#include "support/node_launcher.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Millis;
using testsupport::WaitUntil;

constexpr Millis kCommandWait(20000);
constexpr Millis kNodeWait(20000);
constexpr rlim_t kChildSoftFiles = 256;
constexpr rlim_t kNodeOpenFiles = 60000;

// The node either sets its open-file limits to 60000 or, where the hard limit
// forbids it, says so and raises its soft limit to the hard one.
void ExpectOpenFileLimitRaised(const std::vector<std::string>& lines) {
  const auto failed = std::find(lines.begin(), lines.end(),
                                "Change RLIMIT_NOFILE failed,start this server by user :root");
  if (failed == lines.end()) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Change System Resource Limit Success"), lines.end());
    return;
  }
  struct rlimit files {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const std::string hard =
      files.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(files.rlim_max);
  const std::string soft = std::to_string(std::min(files.rlim_max, kNodeOpenFiles));
  ASSERT_NE(failed + 1, lines.end());
  EXPECT_EQ(failed[1], "Open-file limit in force: soft " + soft + ", hard " + hard);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Change System Resource Limit Success"), lines.end());
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A copy of the node binary in a private directory (it keeps its
// configuration and data next to itself) and the processes started from it.
class NodeBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "imnode_proc_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "bin");
    fs::create_directory(root_ / "elsewhere");
    UseProgramName("imnode");
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (HasFailure()) std::cerr << Diagnostics() << std::endl;
    fs::remove_all(root_);
  }

  // Copies the binary under `name`; "stop" looks for processes by this name.
  void UseProgramName(const std::string& name) {
    binary_ = root_ / "bin" / name;
    fs::copy_file(IMNODE_BIN, binary_, fs::copy_options::overwrite_existing);
  }
  fs::path BinDir() const { return root_ / "bin"; }

  // Starts the binary with `args` in `cwd`, output to files; returns its pid.
  pid_t Launch(const std::vector<std::string>& args, const fs::path& cwd, bool foreground) {
    ++launches_;
    out_ = root_ / ("out" + std::to_string(launches_));
    err_ = root_ / ("err" + std::to_string(launches_));
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0) {
        _exit(127);
      }
      // A low soft open-file limit, so the node has to raise it.
      struct rlimit files {};
      getrlimit(RLIMIT_NOFILE, &files);
      files.rlim_cur = std::min<rlim_t>(files.rlim_cur, kChildSoftFiles);
      setrlimit(RLIMIT_NOFILE, &files);
      if (foreground) {
        setenv("IMNODE_FOREGROUND", "1", 1);
      } else {
        unsetenv("IMNODE_FOREGROUND");
      }
      std::vector<char*> argv{const_cast<char*>(binary_.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(binary_.c_str(), argv.data());
      _exit(127);
    }
    children_.push_back(pid);
    return pid;
  }

  // Waits for `pid` to exit; the waitpid status, or nothing on timeout.
  std::optional<int> WaitExit(pid_t pid, Millis timeout) {
    int status = 0;
    const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout, Millis(5));
    if (!ended) return std::nullopt;
    std::erase(children_, pid);
    return status;
  }

  // Runs a one-shot command to its end; its exit code, or -1.
  int Run(const std::vector<std::string>& args, const fs::path& cwd, bool foreground = true) {
    const std::optional<int> status = WaitExit(Launch(args, cwd, foreground), kCommandWait);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }

  std::string Out() const { return ReadAll(out_); }
  std::string Err() const { return ReadAll(err_); }

  // Everything the UI logs under the data root say.
  std::string UiLog() const {
    std::string text;
    const fs::path dir = BinDir() / "log";
    if (!fs::is_directory(dir)) return text;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().rfind("UI_", 0) == 0) text += ReadAll(entry.path());
    }
    return text;
  }

  std::string Diagnostics() const {
    return "--- stdout\n" + Out() + "--- stderr\n" + Err() + "--- UI log\n" + UiLog();
  }

  // A configuration for this directory on its own loopback address.
  fs::path WriteConfig(uint32_t listen_ip, const Json::Value& extra = Json::objectValue) {
    Json::Value doc;
    doc["debug"] = true;
    doc["listen_ip"] = listen_ip;
    doc["path_data"] = BinDir().string() + "/";
    doc["node_gid"] = "0123456789ABCDEF0123456789ABCDEF";
    doc["center_pwd"] = "580397";
    for (const auto& key : extra.getMemberNames()) doc[key] = extra[key];
    const fs::path path = BinDir() / "node.json";
    std::ofstream(path) << doc.toStyledString();
    return path;
  }

  fs::path root_;
  fs::path binary_;
  fs::path out_;
  fs::path err_;
  int launches_ = 0;
  std::vector<pid_t> children_;
};

struct UsageCase {
  std::vector<std::string> args;
  bool prints_usage;
};

TEST_F(NodeBinary, UsageDependsOnTheWordCount) {
  const UsageCase cases[] = {
      {{}, true},
      {{"help"}, true},
      {{"create"}, true},
      {{"two", "words"}, false},
      {{"create", "a.json", "extra"}, false},
      {{"start", "a.json", "b", "c"}, false},
  };
  const std::string usage =
      "Usage:\nCreate default config:imnode create config.json\n"
      "Start program:imnode start config.json\nStop program:imnode stop\n";
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Run(c.args, root_), 0);
    EXPECT_EQ(Out(), c.prints_usage ? usage : "");
    EXPECT_EQ(Err(), "");
  }
  EXPECT_FALSE(fs::exists(BinDir() / "a.json"));
}

TEST_F(NodeBinary, CreateWritesNextToTheExecutableFromAnyDirectory) {
  ASSERT_EQ(Run({"create", "cfg.json"}, root_ / "elsewhere"), 0);
  const fs::path written = BinDir() / "cfg.json";
  ASSERT_TRUE(fs::exists(written));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "cfg.json"));

  const std::vector<std::string> lines = Lines(Out());
  ASSERT_EQ(lines.size(), 10u) << Out();
  EXPECT_EQ(lines[0], "Config path:" + written.string());
  EXPECT_EQ(lines[2], "Center connect password:580397");
  EXPECT_EQ(lines[3], "listing ip:0.0.0.0");
  EXPECT_EQ(lines[8], "\t admin connect port::5085");
  EXPECT_EQ(lines[9], "\t http api port::5086");

  const std::string text = ReadAll(written);
  ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u) << "JSON files start with a byte-order mark";
  Json::Value doc;
  ASSERT_TRUE(Json::Reader().parse(text.substr(3), doc));
  EXPECT_EQ(lines[1], "Center guid:" + doc["node_gid"].asString());
  EXPECT_EQ(doc["node_gid"].asString().size(), 32u);
  EXPECT_EQ(doc["path_data"].asString(), BinDir().string() + "/");
  EXPECT_EQ(doc["port_tcp_node"].asUInt(), 5065u);
  EXPECT_FALSE(doc.isMember("packet_key"));
  EXPECT_TRUE(fs::is_directory(BinDir() / "sharefile" / "0"));
  EXPECT_EQ(fs::status(written).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A file that cannot be written is not reported as created.
  EXPECT_EQ(Run({"create", "no-such-dir/cfg.json"}, root_), 1);
  EXPECT_EQ(Lines(Out()).size(), 10u) << Out();
  ASSERT_EQ(Lines(Err()).size(), 1u) << Err();
  EXPECT_NE(Err().find("no-such-dir/cfg.json"), std::string::npos) << Err();
}

TEST_F(NodeBinary, StartRefusesMissingOrMalformedConfigurationWithOneClearLine) {
  EXPECT_EQ(Run({"start", "missing.json"}, root_), 1);
  EXPECT_EQ(Out(), "");
  ASSERT_EQ(Lines(Err()).size(), 1u) << Err();
  EXPECT_NE(Err().find((BinDir() / "missing.json").string()), std::string::npos) << Err();

  std::ofstream(BinDir() / "broken.json") << "{ \"debug\": ";
  EXPECT_EQ(Run({"start", "broken.json"}, root_), 1);
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(Lines(Err()).size(), 1u) << Err();

  Json::Value bad_key;
  bad_key["packet_key"] = "not-hex";
  const fs::path config = WriteConfig(testsupport::LoopbackHostOrder(10), bad_key);
  EXPECT_EQ(Run({"start", config.string()}, root_), 1);
  EXPECT_EQ(Out(), "Start program with config: " + config.string() + "\n");
  ASSERT_EQ(Lines(Err()).size(), 1u) << Err();
  EXPECT_NE(Err().find("packet_key"), std::string::npos) << Err();
}

// A listening TCP socket on 127.0.0.x:port, closed with the object.
class PortBlocker {
 public:
  PortBlocker(uint32_t host_order, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(host_order);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(fd_, 1) == 0;
  }
  ~PortBlocker() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(NodeBinary, ListenerThatCannotStartEndsTheNodeWithNonZeroStatus) {
  const uint32_t kHost = testsupport::LoopbackHostOrder(13);
  PortBlocker relay_port_taken(kHost, 5057);
  ASSERT_TRUE(relay_port_taken.ok());
  const fs::path config = WriteConfig(kHost);
  const std::optional<int> status = WaitExit(Launch({"start", config.string()}, root_, true), kNodeWait);
  ASSERT_TRUE(status.has_value()) << Diagnostics();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << Diagnostics();
  EXPECT_NE(Out().find("Start server failed: ThreadSocket\n"), std::string::npos) << Out();
  ASSERT_EQ(Lines(Err()).size(), 1u) << Err();
  EXPECT_NE(Err().find("listener"), std::string::npos) << Err();
}

enum class StopBy { kSigterm, kSigusr1, kStopCommand };

struct StopCase {
  const char* name;
  uint32_t listen_ip;
  bool foreground;
  StopBy stop_by;
};

TEST_F(NodeBinary, StartedNodeStopsInOrderAndExitsZero) {
  // 127.0.0.10 and up: addresses no other test binds.
  const StopCase cases[] = {
      {"foreground, SIGTERM", testsupport::LoopbackHostOrder(10), true, StopBy::kSigterm},
      {"foreground, SIGUSR1", testsupport::LoopbackHostOrder(11), true, StopBy::kSigusr1},
      {"detached, stop command", testsupport::LoopbackHostOrder(12), false, StopBy::kStopCommand},
  };
  UseProgramName("imnode_frame_proc");  // so "stop" can only find these nodes
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(BinDir() / "log");
    const fs::path config = WriteConfig(c.listen_ip);
    const pid_t pid = Launch({"start", c.stop_by == StopBy::kStopCommand ? "node.json" : config.string()},
                             root_, c.foreground);
    if (!c.foreground) {
      const std::optional<int> parent = WaitExit(pid, kCommandWait);
      ASSERT_TRUE(parent.has_value()) << "the starting process returns at once";
      EXPECT_TRUE(WIFEXITED(*parent) && WEXITSTATUS(*parent) == 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return UiLog().find("StartService:2") != std::string::npos; }, kNodeWait))
        << Diagnostics();
    const std::string started_out = Out();
    EXPECT_EQ(started_out.rfind("Start program with config: " + config.string() + "\n", 0), 0u) << started_out;
    ExpectOpenFileLimitRaised(Lines(started_out));

    if (c.stop_by == StopBy::kStopCommand) {
      const fs::path node_out = out_;
      EXPECT_EQ(Run({"stop"}, root_ / "elsewhere"), 0);
      EXPECT_EQ(Out(), "");
      out_ = node_out;
    } else {
      kill(pid, c.stop_by == StopBy::kSigterm ? SIGTERM : SIGUSR1);
    }
    if (c.foreground) {
      const std::optional<int> status = WaitExit(pid, kNodeWait);
      ASSERT_TRUE(status.has_value()) << Diagnostics();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Diagnostics();
    }
    ASSERT_TRUE(WaitUntil([&] { return UiLog().find("Node stopped") != std::string::npos; }, kNodeWait))
        << Diagnostics();
    const std::string log = UiLog();
    const size_t socket_stop = log.find("Socket thread stopped");
    const size_t file_stop = log.find("File thread stopped");
    ASSERT_NE(socket_stop, std::string::npos) << log;
    ASSERT_NE(file_stop, std::string::npos) << log;
    EXPECT_LT(socket_stop, file_stop) << "the socket thread stops before the file thread";
    EXPECT_EQ(log.find("Node stopped: "), std::string::npos) << "no failure recorded";
  }
}

}  // namespace
