// The node binary's process life: usage text, "create" next to the
// executable, refused starts with a clear error, and a started node that ends
// in order on SIGTERM or on the "stop" command, in the foreground or detached.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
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

#include "devkit/deadline.h"
#include "support/node_launcher.h"
#include "support/tool_process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Millis;
using testsupport::WaitUntil;

constexpr Millis kCommandWait(20000);
constexpr Millis kNodeWait(20000);
// The launched child's soft open-file limit is lowered to at most 256 before exec, so the node
// always has a visible raise to make. kNodeOpenFiles must equal the figure the node aims for,
// because the expected "soft" value in its fallback message is computed from it.
constexpr rlim_t kChildSoftFiles = 256;
constexpr rlim_t kNodeOpenFiles = 60000;

// The node either sets its open-file limits to 60000 or, where the hard limit
// forbids it, says so and raises its soft limit to the hard one.
void ExpectOpenFileLimitRaised(const std::vector<std::string>& lines) {
  // The node's start-up output has one of two shapes. It prints the success line alone, or it
  // prints this failure line followed directly by the limit-in-force line. Lines are compared
  // whole, so any extra text on either line fails the check.
  const auto failed = std::find(lines.begin(), lines.end(),
                                "Change RLIMIT_NOFILE failed,start this server by user :root");
  if (failed == lines.end()) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Change System Resource Limit Success"), lines.end());
    return;
  }
  // The child inherits this process's hard limit, because Launch lowers only the soft one, so
  // reading our own limit gives the node's. For example, a hard limit of 4096 expects "soft 4096,
  // hard 4096", and RLIM_INFINITY expects "soft 60000, hard unlimited".
  struct rlimit files {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const std::string hard =
      files.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(files.rlim_max);
  const std::string soft = std::to_string(std::min(files.rlim_max, kNodeOpenFiles));
  // Asserted first so that failed[1] below is never read past the end.
  ASSERT_NE(failed + 1, lines.end());
  EXPECT_EQ(failed[1], "Open-file limit in force: soft " + soft + ", hard " + hard);
  // On the failure path the success line must be absent as well: the node reports one outcome, not
  // both.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Change System Resource Limit Success"), lines.end());
}

std::string ReadAll(const fs::path& path) {
  // A path that cannot be opened reads as an empty string, so Out() and Err() return "" before the
  // first launch instead of failing.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Lines(const std::string& text) {
  // Splits on '\n' only. A last piece without a newline still counts as a line, an empty text
  // gives no lines, and a '\r' stays part of its line.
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
    // mkdtemp replaces the X's in place, giving each test its own root. "bin" holds the binary
    // copy, its configuration and its data; "elsewhere" is a working directory that is not the
    // binary's.
    std::string pattern = ::testing::TempDir() + "imnode_proc_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "bin");
    fs::create_directory(root_ / "elsewhere");
    UseProgramName("imnode");
  }
  // Order matters here. A detached node is stopped first; remaining children are then killed and
  // reaped; diagnostics are printed while their files still exist; and only then is the root
  // removed.
  void TearDown() override {
    // A detached node is no child of this process: when a failed check left
    // one running, only "stop" finds it, and it would keep its address's
    // ports from the next run. Only under a name private to this process,
    // or "stop" could end a node that is none of ours.
    if (detached_started_ && binary_.filename() != "imnode") Run({"stop"}, root_);
    // children_ holds only pids not yet reaped by WaitExit. SIGKILL followed by waitpid ends and
    // reaps each one, so no zombie or running node survives the test.
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // This must come before remove_all, since Diagnostics reads the output and log files under
    // root_.
    if (HasFailure()) std::cerr << Diagnostics() << std::endl;
    fs::remove_all(root_);
  }

  // Copies the binary under `name`; "stop" looks for processes by this name.
  void UseProgramName(const std::string& name) {
    binary_ = root_ / "bin" / name;
    // overwrite_existing lets a test rename the program after SetUp. The earlier "imnode" copy
    // stays in bin beside the new one.
    fs::copy_file(IMNODE_BIN, binary_, fs::copy_options::overwrite_existing);
  }
  fs::path BinDir() const { return root_ / "bin"; }

  // Starts the binary with `args` in `cwd`, output to files, `env` added to
  // its environment; returns its pid.
  pid_t Launch(const std::vector<std::string>& args, const fs::path& cwd, bool foreground,
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
    // Each launch gets fresh numbered output files, so Out() and Err() always show the latest
    // launch. Earlier output stays on disk until TearDown, which is why callers that need it save
    // out_ before the next Run.
    ++launches_;
    out_ = root_ / ("out" + std::to_string(launches_));
    err_ = root_ / ("err" + std::to_string(launches_));
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Any failed redirect or chdir ends the child with 127. Run then reports 127 and the test
      // sees a wrong status rather than hanging.
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0) {
        _exit(127);
      }
      // A low soft open-file limit, so the node has to raise it.
      struct rlimit files {};
      // Only the soft limit is lowered; the hard one is kept. That way the node can raise its soft
      // limit back up without privilege, and ExpectOpenFileLimitRaised can predict the result.
      getrlimit(RLIMIT_NOFILE, &files);
      files.rlim_cur = std::min<rlim_t>(files.rlim_cur, kChildSoftFiles);
      setrlimit(RLIMIT_NOFILE, &files);
      // The variable is set or removed explicitly, so the test runner's own environment never
      // decides the node's mode.
      if (foreground) {
        setenv("IMNODE_FOREGROUND", "1", 1);
      } else {
        unsetenv("IMNODE_FOREGROUND");
      }
      // Caller-given variables are applied last, so they can override anything set above.
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      // argv[0] is the full path of the private copy. The strings outlive the execv call because
      // binary_ and args live in the parent's copied memory.
      std::vector<char*> argv{const_cast<char*>(binary_.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(binary_.c_str(), argv.data());
      // execv returns only on failure; 127 then marks it the same way as a setup failure.
      _exit(127);
    }
    children_.push_back(pid);
    // This stays true once any detached "start" was launched, even one that failed. TearDown
    // therefore still issues "stop" in that case.
    detached_started_ = detached_started_ || (!foreground && !args.empty() && args[0] == "start");
    return pid;
  }

  // Waits for `pid` to exit; the waitpid status, or nothing on timeout.
  std::optional<int> WaitExit(pid_t pid, Millis timeout) {
    int status = 0;
    // Polls every 5 ms without blocking. Once the child is reaped it leaves children_, so TearDown
    // never signals a pid that may since have been reused. On timeout the child stays listed and
    // TearDown kills it.
    const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout, Millis(5));
    if (!ended) return std::nullopt;
    std::erase(children_, pid);
    return status;
  }

  // Runs a one-shot command to its end; its exit code, or -1.
  int Run(const std::vector<std::string>& args, const fs::path& cwd, bool foreground = true) {
    // Both a timeout and a death by signal give -1, which no case expects. That keeps them apart
    // from the real exit codes 0, 1 and 2.
    const std::optional<int> status = WaitExit(Launch(args, cwd, foreground), kCommandWait);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }

  std::string Out() const { return ReadAll(out_); }
  std::string Err() const { return ReadAll(err_); }

  // Everything the UI logs under the data root say.
  std::string UiLog() const {
    // The log directory is bin/log because WriteConfig points path_data at BinDir(). Every file
    // starting with "UI_" is joined in directory order, which is unspecified, so callers look for
    // lines with find. Renamed files such as "UI_….txt.1" are included too.
    std::string text;
    const fs::path dir = BinDir() / "log";
    if (!fs::is_directory(dir)) return text;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().rfind("UI_", 0) == 0) text += ReadAll(entry.path());
    }
    return text;
  }

  // Starts a foreground node with `config`, waits until its services are up,
  // then stops it with SIGTERM. The waitpid status, or nothing when it did
  // not start or stop in time.
  std::optional<int> StartAndStop(const fs::path& config) {
    // The "StartService:2" line in the UI log is taken as the sign that the listeners are up.
    // Signalling before it could stop a node that is still starting.
    const pid_t pid = Launch({"start", config.string()}, root_, true);
    if (!WaitUntil([&] { return UiLog().find("StartService:2") != std::string::npos; }, kNodeWait)) {
      return std::nullopt;
    }
    // SIGTERM asks for the orderly stop, and the returned status lets callers require exit code 0.
    kill(pid, SIGTERM);
    return WaitExit(pid, kNodeWait);
  }

  std::string Diagnostics() const {
    // Shows only the latest launch's stdout and stderr, plus every UI log file.
    return "--- stdout\n" + Out() + "--- stderr\n" + Err() + "--- UI log\n" + UiLog();
  }

  // A configuration for this directory on its own loopback address, with
  // its own center password and keys (no peer talks to these nodes).
  fs::path WriteConfig(uint32_t listen_ip, const Json::Value& extra = Json::objectValue) {
    Json::Value doc;
    // listen_ip is written as the number LoopbackHostOrder gives, so each test picks its own
    // loopback address. The file is always bin/node.json and is rewritten on every call.
    doc["debug"] = true;
    doc["listen_ip"] = listen_ip;
    doc["path_data"] = BinDir().string() + "/";
    doc["node_gid"] = "0123456789ABCDEF0123456789ABCDEF";
    doc["center_pwd"] = "process-test-password";
    doc["packet_key"] = "00112233445566778899aabbccddeeff";
    doc["mobile_key"] = "ffeeddccbbaa99887766554433221100";
    doc["pair_key"] = "Pt-key-8";
    // Keys in `extra` replace defaults one by one, so a test can change a type (listen_ip as
    // dotted text), add unknown keys, or override a secret.
    for (const auto& key : extra.getMemberNames()) doc[key] = extra[key];
    const fs::path path = BinDir() / "node.json";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any launch reads it.
    std::ofstream(path) << doc.toStyledString();
    return path;
  }

  fs::path root_;
  fs::path binary_;
  fs::path out_;
  fs::path err_;
  int launches_ = 0;
  std::vector<pid_t> children_;
  bool detached_started_ = false;
};

enum class Shown { kNothing, kUsage, kVersion };

struct UsageCase {
  std::vector<std::string> args;
  int status;
  Shown out;
  Shown err;
};

TEST_F(NodeBinary, HelpVersionAndWrongArgumentsFollowToolConventions) {
  const UsageCase cases[] = {
      {{}, 0, Shown::kUsage, Shown::kNothing},
      {{"--help"}, 0, Shown::kUsage, Shown::kNothing},
      {{"-h"}, 0, Shown::kUsage, Shown::kNothing},
      {{"--version"}, 0, Shown::kVersion, Shown::kNothing},
      {{"help"}, 2, Shown::kNothing, Shown::kUsage},
      {{"--bogus"}, 2, Shown::kNothing, Shown::kUsage},
      {{"create"}, 2, Shown::kNothing, Shown::kUsage},
      {{"check"}, 2, Shown::kNothing, Shown::kUsage},
      {{"two", "words"}, 2, Shown::kNothing, Shown::kUsage},
      {{"--version", "extra"}, 2, Shown::kNothing, Shown::kUsage},
      {{"create", "a.json", "extra"}, 2, Shown::kNothing, Shown::kUsage},
      {{"start", "a.json", "b", "c"}, 2, Shown::kNothing, Shown::kUsage},
  };
  const std::string usage =
      "Usage:\nCreate default config:imnode create config.json\n"
      "Check config:imnode check config.json\n"
      "Start program:imnode start config.json\nStop program:imnode stop\n"
      "Drain program:imnode drain\n";
  // kNothing maps to "", so a stream that must show nothing has to be exactly empty.
  const auto text = [&](Shown shown) -> std::string {
    switch (shown) {
      case Shown::kUsage:
        return usage;
      case Shown::kVersion:
        // IMNODE_VERSION is joined to the literals at compile time; the build must define it as a
        // string literal.
        return "imnode " IMNODE_VERSION "\n";
      case Shown::kNothing:
        break;
    }
    return "";
  };
  // Each case is a fresh launch in root_, so Out() and Err() belong to that case alone. A bare
  // word such as "help", and a command missing its file, count as wrong arguments and go to stderr
  // with status 2.
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Run(c.args, root_), c.status);
    EXPECT_EQ(Out(), text(c.out));
    EXPECT_EQ(Err(), text(c.err));
  }
  // "create a.json extra" must be refused before anything is written next to the binary.
  EXPECT_FALSE(fs::exists(BinDir() / "a.json"));
}

TEST_F(NodeBinary, CreateWritesNextToTheExecutableFromAnyDirectory) {
  // Run from "elsewhere" to show that the relative name resolves next to the executable, not in
  // the working directory.
  ASSERT_EQ(Run({"create", "cfg.json"}, root_ / "elsewhere"), 0);
  const fs::path written = BinDir() / "cfg.json";
  ASSERT_TRUE(fs::exists(written));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "cfg.json"));

  const std::vector<std::string> lines = Lines(Out());
  // The summary has exactly ten lines; only the lines whose content is fixed are checked by index.
  ASSERT_EQ(lines.size(), 10u) << Out();
  EXPECT_EQ(lines[0], "Config path:" + written.string());
  EXPECT_EQ(lines[2], "Center connect password:580397");
  EXPECT_EQ(lines[3], "listing ip:0.0.0.0");
  EXPECT_EQ(lines[8], "\t admin connect port::5085");
  EXPECT_EQ(lines[9], "\t http api port::5086");

  const std::string text = ReadAll(written);
  // Parsing skips exactly those three leading bytes, because the JSON reader is given the text
  // after them.
  ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u) << "JSON files start with a byte-order mark";
  Json::Value doc;
  ASSERT_TRUE(Json::Reader().parse(text.substr(3), doc));
  // The printed guid must match the one stored, and it is 32 characters long.
  EXPECT_EQ(lines[1], "Center guid:" + doc["node_gid"].asString());
  EXPECT_EQ(doc["node_gid"].asString().size(), 32u);
  EXPECT_EQ(doc["path_data"].asString(), BinDir().string() + "/");
  EXPECT_EQ(doc["port_tcp_node"].asUInt(), 5065u);
  // The created file leaves packet_key out, so the node's built-in key would apply.
  EXPECT_FALSE(doc.isMember("packet_key"));
  EXPECT_TRUE(fs::is_directory(BinDir() / "sharefile" / "0"));
  // Masking with perms::all drops the special bits, leaving exactly owner read and write.
  EXPECT_EQ(fs::status(written).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A file that cannot be written is not reported as created.
  EXPECT_EQ(Run({"create", "no-such-dir/cfg.json"}, root_), 1);
  // On the write failure stdout still carries its ten lines, while stderr has a single line that
  // names the path.
  EXPECT_EQ(Lines(Out()).size(), 10u) << Out();
  ASSERT_EQ(Lines(Err()).size(), 1u) << Err();
  EXPECT_NE(Err().find("no-such-dir/cfg.json"), std::string::npos) << Err();
}

TEST_F(NodeBinary, StartRefusesMissingOrMalformedConfigurationWithOneClearLine) {
  EXPECT_EQ(Run({"start", "missing.json"}, root_), 1);
  EXPECT_EQ(Out(), "");
  ASSERT_EQ(Lines(Err()).size(), 1u) << Err();
  // The missing relative name is reported as a path under bin although the working directory is
  // root_, so start also resolves names next to the executable.
  EXPECT_NE(Err().find((BinDir() / "missing.json").string()), std::string::npos) << Err();

  // A truncated document: the error must still be a single stderr line, with nothing on stdout.
  std::ofstream(BinDir() / "broken.json") << "{ \"debug\": ";
  EXPECT_EQ(Run({"start", "broken.json"}, root_), 1);
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(Lines(Err()).size(), 1u) << Err();

  Json::Value bad_key;
  bad_key["packet_key"] = "not-hex";
  const fs::path config = WriteConfig(testsupport::LoopbackHostOrder(10), bad_key);
  EXPECT_EQ(Run({"start", config.string()}, root_), 1);
  // A bad key value gets past the "Start program" line and is refused only after that. The launch
  // never reaches its listeners.
  EXPECT_EQ(Out(), "Start program with config: " + config.string() + "\n");
  ASSERT_EQ(Lines(Err()).size(), 1u) << Err();
  EXPECT_NE(Err().find("packet_key"), std::string::npos) << Err();
}

// A listening TCP socket on 127.0.0.x:port, closed with the object.
class PortBlocker {
 public:
  PortBlocker(uint32_t host_order, uint16_t port) {
    // ok_ is false if any of socket, bind or listen fails; tests assert it before relying on the
    // port being taken. The port goes through htons and the address through htonl, because both
    // arrive in host order.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(host_order);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(fd_, 1) == 0;
  }
  // Closing the socket frees the port when the blocker leaves scope.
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
  // 5057 is the port the expected message below names for the relay listener under the default
  // configuration.
  PortBlocker relay_port_taken(kHost, 5057);
  ASSERT_TRUE(relay_port_taken.ok());
  const fs::path config = WriteConfig(kHost);
  const std::optional<int> status = WaitExit(Launch({"start", config.string()}, root_, true), kNodeWait);
  ASSERT_TRUE(status.has_value()) << Diagnostics();
  // A listener that fails ends the whole process with status 1. The same reason reaches stderr
  // with the "imnode: " prefix, and the UI log with a CRLF ending.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << Diagnostics();
  EXPECT_NE(Out().find("Start server failed: ThreadSocket\n"), std::string::npos) << Out();
  const std::string line =
      "cannot listen on " + testsupport::HostOrderToText(kHost) + ":5057 (relay): Address already in use";
  EXPECT_EQ(Err(), "imnode: " + line + "\n");
  EXPECT_NE(UiLog().find(line + "\r\n"), std::string::npos) << UiLog();
}

// ---- configuration check and errors ----

TEST_F(NodeBinary, CheckPrintsTheSettingsInForceWithSecretsMaskedAndStartsNothing) {
  // listen_ip arrives as dotted text, replacing the number WriteConfig(0) wrote. The case-mistyped
  // key is ignored, so the login port stays at its default 5055.
  const uint32_t kHost = testsupport::LoopbackHostOrder(70);
  Json::Value extra;
  extra["listen_ip"] = testsupport::HostOrderToText(kHost);
  extra["path_data"] = (root_ / "elsewhere").string() + "/";
  extra["port_tcp_Login"] = 6000;
  const fs::path config = WriteConfig(0, extra);
  EXPECT_EQ(Run({"check", config.string()}, root_), 0) << Diagnostics();
  const std::vector<std::string> out = Lines(Out());
  // Each expected setting must appear as a whole line. Secrets show as asterisks, and the two
  // finds below show that neither the password nor the start of the packet key leaks.
  for (const std::string& expected :
       {"listen_ip = " + testsupport::HostOrderToText(kHost), std::string("port_tcp_login = 5055"),
        std::string("center_pwd = ********"), std::string("packet_key = ********"),
        std::string("pair_key = ********"), "path_data = " + (root_ / "elsewhere").string() + "/",
        std::string("log_keep_days = 30")}) {
    EXPECT_NE(std::find(out.begin(), out.end(), expected), out.end()) << expected << "\n" << Out();
  }
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "configuration " + config.string() + " is valid");
  EXPECT_EQ(Out().find("process-test-password"), std::string::npos);
  EXPECT_EQ(Out().find("00112233"), std::string::npos);
  EXPECT_EQ(Err(),
            "imnode: warning: unknown key \"port_tcp_Login\" ignored (did you mean \"port_tcp_login\"?)\n");
  // path_data points at "elsewhere", so the absence of a log directory there shows that check
  // created no data tree.
  EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "log")) << "check makes no data tree";
}

TEST_F(NodeBinary, CheckAndStartRefuseWrongValuesWithOneLinePerProblem) {
  struct Case {
    const char* name;
    Json::Value extra;
    std::string err;
  };
  Json::Value typo;
  typo["listen_ip"] = "10.0.0.x";
  // One configuration with three problems checks that all of them are reported in one run. The
  // unknown-key warning comes first, then the two errors.
  Json::Value several;
  several["listen_ip"] = "10.0.0.x";
  several["port_tcp_login"] = "5055";
  several["lisen_ip"] = 1;
  Json::Value missing_root;
  missing_root["path_data"] = (root_ / "missing").string() + "/";
  const Case cases[] = {
      {"address text", typo,
       "imnode: \"listen_ip\": expected a number or an IPv4 address text, got \"10.0.0.x\"\n"},
      {"several", several,
       "imnode: warning: unknown key \"lisen_ip\" ignored (did you mean \"listen_ip\"?)\n"
       "imnode: \"listen_ip\": expected a number or an IPv4 address text, got \"10.0.0.x\"\n"
       "imnode: \"port_tcp_login\": expected a port number from 0 to 65535, got \"5055\"\n"},
      {"missing data root", missing_root,
       "imnode: \"path_data\": " + (root_ / "missing").string() + "/: No such file or directory\n"},
  };
  // check and start must produce the same stderr. start differs only by its first stdout line, and
  // it writes no "Node starting" line to the UI log.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path config = WriteConfig(testsupport::LoopbackHostOrder(71), c.extra);
    EXPECT_EQ(Run({"check", config.string()}, root_), 1);
    EXPECT_EQ(Out(), "");
    EXPECT_EQ(Err(), c.err);
    EXPECT_EQ(Run({"start", config.string()}, root_), 1);
    EXPECT_EQ(Out(), "Start program with config: " + config.string() + "\n");
    EXPECT_EQ(Err(), c.err);
    EXPECT_EQ(UiLog().find("Node starting"), std::string::npos);
  }
  // A missing file under check gets its own message, again naming the path under bin.
  EXPECT_EQ(Run({"check", "missing.json"}, root_), 1);
  EXPECT_EQ(Err(), "imnode: cannot read the configuration file " + (BinDir() / "missing.json").string() +
                       " (missing, unreadable or not valid JSON)\n");
}

TEST_F(NodeBinary, DottedListenIpIsWhereTheNodeListensAndUnknownKeysOnlyWarn) {
  const uint32_t kHost = testsupport::LoopbackHostOrder(72);
  Json::Value extra;
  extra["listen_ip"] = testsupport::HostOrderToText(kHost);
  extra["port_tcp_Login"] = 6000;
  const fs::path config = WriteConfig(0, extra);
  const pid_t pid = Launch({"start", config.string()}, root_, true);
  ASSERT_TRUE(WaitUntil([&] { return UiLog().find("StartService:2") != std::string::npos; }, kNodeWait))
      << Diagnostics();
  // The login port answers on the configured address only.
  const auto connects = [](const std::string& host, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  };
  EXPECT_TRUE(connects(testsupport::HostOrderToText(kHost), 5055));
  // A neighbouring loopback address refuses the connection, which shows the node bound only the
  // configured address, not all addresses.
  EXPECT_FALSE(connects(testsupport::HostOrderToText(testsupport::LoopbackHostOrder(73)), 5055));
  const std::string warning =
      "warning: unknown key \"port_tcp_Login\" ignored (did you mean \"port_tcp_login\"?)";
  // The same warning text goes to the UI log, ending in CRLF, and to stderr with the "imnode: "
  // prefix.
  EXPECT_NE(UiLog().find(warning + "\r\n"), std::string::npos) << UiLog();
  kill(pid, SIGTERM);
  const std::optional<int> status = WaitExit(pid, kNodeWait);
  ASSERT_TRUE(status.has_value()) << Diagnostics();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Diagnostics();
  EXPECT_EQ(Err(), "imnode: " + warning + "\n");
}

// ---- logs ----

// SIGHUP after the files were moved away (what the logrotate rule does): the
// node goes on in fresh files and leaves the moved ones alone.
TEST_F(NodeBinary, SighupReopensTheLogsMovedAway) {
  const fs::path config = WriteConfig(testsupport::LoopbackHostOrder(74));
  const pid_t pid = Launch({"start", config.string()}, root_, true);
  ASSERT_TRUE(WaitUntil([&] { return UiLog().find("StartService:2") != std::string::npos; }, kNodeWait))
      << Diagnostics();
  std::vector<fs::path> moved;
  // Every log file gets a ".1" suffix, as a rotation would. The node keeps its open descriptors
  // until SIGHUP.
  for (const auto& entry : fs::directory_iterator(BinDir() / "log")) {
    const fs::path to = entry.path().string() + ".1";
    fs::rename(entry.path(), to);
    moved.push_back(to);
  }
  ASSERT_FALSE(moved.empty());
  kill(pid, SIGHUP);
  // The UI file of today, not a moved one.
  const auto fresh = [&] {
    for (const auto& entry : fs::directory_iterator(BinDir() / "log")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("UI_", 0) == 0 && name.ends_with(".txt")) return ReadAll(entry.path());
    }
    return std::string();
  };
  ASSERT_TRUE(WaitUntil([&] { return fresh().find("Logs reopened (SIGHUP)\r\n") != std::string::npos; }, kNodeWait))
      << Diagnostics();
  // The reopened file is new, since it starts again with the mark the created files carry.
  EXPECT_EQ(fresh().rfind("\xEF\xBB\xBF", 0), 0u) << "a fresh file with its mark";
  kill(pid, SIGTERM);
  const std::optional<int> status = WaitExit(pid, kNodeWait);
  ASSERT_TRUE(status.has_value()) << Diagnostics();
  // Exit code 0 after SIGTERM shows that SIGHUP left the node running.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "SIGHUP does not stop the node";
  EXPECT_NE(UiLog().find("Node stopped"), std::string::npos);
  // After the rename nothing more may be written into the moved files.
  for (const fs::path& old : moved) {
    const std::string text = ReadAll(old);
    EXPECT_EQ(text.find("Logs reopened"), std::string::npos) << old;
    EXPECT_EQ(text.find("Node stopped"), std::string::npos) << old;
  }
}

TEST_F(NodeBinary, OldDailyLogsAreRemovedUnlessAllAreKept) {
  struct Case {
    Json::Value keep_days;  // null: not in the file
    bool removed;
  };
  // No key means the default of 30 days, 0 keeps every file, and 7 removes old ones. The three
  // files are named for a day far older than either bound.
  const Case cases[] = {{Json::Value(), true}, {Json::Value(0), false}, {Json::Value(7), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep_days.toStyledString());
    // A fresh log directory per case keeps the UI log search limited to that case.
    fs::remove_all(BinDir() / "log");
    fs::create_directory(BinDir() / "log");
    const std::vector<std::string> old = {"UI_20000101.txt", "Sock_20000102.txt", "File_20000103.txt"};
    for (const std::string& name : old) std::ofstream(BinDir() / "log" / name) << "old";
    std::ofstream(BinDir() / "log" / "UI_20000101.txt.1") << "rotated";
    Json::Value extra;
    if (!c.keep_days.isNull()) extra["log_keep_days"] = c.keep_days;
    const std::optional<int> status = StartAndStop(WriteConfig(testsupport::LoopbackHostOrder(75), extra));
    ASSERT_TRUE(status.has_value()) << Diagnostics();
    for (const std::string& name : old) EXPECT_EQ(fs::exists(BinDir() / "log" / name), !c.removed) << name;
    // A rotated name does not match the daily pattern, so it survives in every case.
    EXPECT_TRUE(fs::exists(BinDir() / "log" / "UI_20000101.txt.1")) << "not one of the node's daily files";
    // The expected message counts the three old daily files and names the days in force: 30 when
    // the key is absent.
    const uint32_t days = c.keep_days.isNull() ? 30 : c.keep_days.asUInt();
    EXPECT_EQ(UiLog().find("Removed 3 daily log files older than " + std::to_string(days) + " days") !=
                  std::string::npos,
              c.removed)
        << UiLog();
  }
}

enum class StopBy { kSigterm, kSigusr1, kStopCommand };

struct StopCase {
  const char* name;
  uint32_t listen_ip;
  bool foreground;
  StopBy stop_by;
};

// The names of a process's threads, sorted.
std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code form makes a vanished process give an empty list instead of throwing.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(NodeBinary, StartedNodeStopsInOrderAndExitsZero) {
  // 127.N.0.10 and up: addresses no other test binds.
  const StopCase cases[] = {
      {"foreground, SIGTERM", testsupport::LoopbackHostOrder(10), true, StopBy::kSigterm},
      {"foreground, SIGUSR1", testsupport::LoopbackHostOrder(11), true, StopBy::kSigusr1},
      {"detached, stop command", testsupport::LoopbackHostOrder(12), false, StopBy::kStopCommand},
  };
  // "stop" finds nodes by program name: with this process's id in the name it
  // can only find these nodes, never those of another test run on this machine.
  UseProgramName("imnode_frame_proc_" + std::to_string(getpid()));
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(BinDir() / "log");
    const fs::path config = WriteConfig(c.listen_ip);
    // The stop-command case passes the bare name "node.json", which resolves next to the binary,
    // yet the output must still show the full path.
    const pid_t pid = Launch({"start", c.stop_by == StopBy::kStopCommand ? "node.json" : config.string()},
                             root_, c.foreground);
    // A detached start returns at once with status 0. The running node is not this process's
    // child, so it is never waited for below.
    if (!c.foreground) {
      const std::optional<int> parent = WaitExit(pid, kCommandWait);
      ASSERT_TRUE(parent.has_value()) << "the starting process returns at once";
      EXPECT_TRUE(WIFEXITED(*parent) && WEXITSTATUS(*parent) == 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return UiLog().find("StartService:2") != std::string::npos; }, kNodeWait))
        << Diagnostics();
    // Saved now, because the next Run replaces out_ with another launch's file.
    const std::string started_out = Out();
    EXPECT_EQ(started_out.rfind("Start program with config: " + config.string() + "\n", 0), 0u) << started_out;
    if (c.foreground) {
      // ps -L, top -H and perf tell the socket and file threads apart.
      const std::vector<std::string> names = ThreadNames(pid);
      EXPECT_EQ(std::count(names.begin(), names.end(), "imnode-socket"), 1) << testing::PrintToString(names);
      EXPECT_EQ(std::count(names.begin(), names.end(), "imnode-file"), 1) << testing::PrintToString(names);
    }
    // The limit lines come from the start's own output, so this holds for the detached case as
    // well.
    ExpectOpenFileLimitRaised(Lines(started_out));

    if (c.stop_by == StopBy::kStopCommand) {
      // "stop" is run from another directory, and its empty stdout is checked. Restoring out_ then
      // points Diagnostics back at the node's output.
      const fs::path node_out = out_;
      EXPECT_EQ(Run({"stop"}, root_ / "elsewhere"), 0);
      EXPECT_EQ(Out(), "");
      out_ = node_out;
    } else {
      // SIGUSR1 must lead to the same orderly stop and exit code 0 as SIGTERM.
      kill(pid, c.stop_by == StopBy::kSigterm ? SIGTERM : SIGUSR1);
    }
    if (c.foreground) {
      const std::optional<int> status = WaitExit(pid, kNodeWait);
      ASSERT_TRUE(status.has_value()) << Diagnostics();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Diagnostics();
    }
    // For the detached node this log line is the only sign that it ended.
    ASSERT_TRUE(WaitUntil([&] { return UiLog().find("Node stopped") != std::string::npos; }, kNodeWait))
        << Diagnostics();
    const std::string log = UiLog();
    const size_t socket_stop = log.find("Socket thread stopped");
    const size_t file_stop = log.find("File thread stopped");
    ASSERT_NE(socket_stop, std::string::npos) << log;
    ASSERT_NE(file_stop, std::string::npos) << log;
    // The socket thread has to stop before the file thread. "Node stopped: " with a reason after
    // it would mean a failure was recorded.
    EXPECT_LT(socket_stop, file_stop) << "the socket thread stops before the file thread";
    EXPECT_EQ(log.find("Node stopped: "), std::string::npos) << "no failure recorded";
  }
}

// ---- running in production ----

struct MetricsAddrCase {
  Json::Value value;
  const char* why;
};

TEST_F(NodeBinary, StartRefusesAMalformedMetricsAddress) {
  const MetricsAddrCase cases[] = {
      {"127.0.0.1", "no port"},
      {"127.0.0.1:0", "port 0"},
      {"127.0.0.1:65536", "port too large"},
      {"127.0.0.1:91o5", "port not a number"},
      {"localhost:9105", "names are not resolved"},
      {"127.0.0:9105", "incomplete address"},
      {"::1:9105", "IPv6 without brackets"},
      {"[::1]9105", "no colon after the bracket"},
      {":9105", "no host"},
      {9105, "a number"},
  };
  // Every malformed form is refused with exit code 1 and a single stderr line naming the key. No
  // "Node starting" line is logged.
  for (const MetricsAddrCase& c : cases) {
    SCOPED_TRACE(c.why);
    Json::Value extra;
    extra["metrics_addr"] = c.value;
    const fs::path config = WriteConfig(testsupport::LoopbackHostOrder(14), extra);
    EXPECT_EQ(Run({"start", config.string()}, root_), 1);
    ASSERT_EQ(Lines(Err()).size(), 1u) << Err();
    EXPECT_NE(Err().find("metrics_addr"), std::string::npos) << Err();
    EXPECT_EQ(UiLog().find("Node starting"), std::string::npos);
  }
}

TEST_F(NodeBinary, MetricsAddressInUseRefusesTheStart) {
  const uint32_t kHost = testsupport::LoopbackHostOrder(15);
  // The metrics port is taken on the node's own address, so only the metrics listener can fail.
  constexpr uint16_t kPort = 19106;
  PortBlocker taken(kHost, kPort);
  ASSERT_TRUE(taken.ok());
  Json::Value extra;
  extra["metrics_addr"] = testsupport::HostOrderToText(kHost) + ":" + std::to_string(kPort);
  const fs::path config = WriteConfig(kHost, extra);
  // Detached: the failure still reaches the shell, before the fork.
  EXPECT_EQ(Run({"start", config.string()}, root_, false), 1);
  ASSERT_EQ(Lines(Err()).size(), 1u) << Err();
  EXPECT_NE(Err().find("metrics endpoint"), std::string::npos) << Err();
}

struct DefaultsCase {
  const char* name;
  std::vector<std::string> left_at_default;  // settings removed or set to the built-in value
  std::string warned;                        // the names the warning lists, empty: no warning
};

TEST_F(NodeBinary, BuiltInSecretsInForceAreWarnedAboutOnce) {
  const DefaultsCase cases[] = {
      {"everything changed", {}, ""},
      {"everything default", {"center_pwd", "packet_key", "mobile_key", "pair_key"},
       "\"center_pwd\", \"packet_key\", \"mobile_key\", \"pair_key\""},
      {"password only", {"center_pwd"}, "\"center_pwd\""},
      {"mobile key only", {"mobile_key"}, "\"mobile_key\""},
  };
  uint8_t octet = 16;
  for (const DefaultsCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(BinDir() / "log");
    Json::Value extra;
    // WriteConfig writes secrets that differ from the built-in ones. Each case then rewrites only
    // the listed keys, and a new address per case (16 to 19) avoids port clashes.
    const fs::path config = WriteConfig(testsupport::LoopbackHostOrder(octet++), extra);
    Json::Value doc;
    std::ifstream(config) >> doc;
    for (const std::string& key : c.left_at_default) {
      // The password is written out as the built-in one, the keys are left out.
      if (key == "center_pwd") {
        doc[key] = "580397";
      } else {
        doc.removeMember(key);
      }
    }
    std::ofstream(config) << doc.toStyledString();
    const std::optional<int> status = StartAndStop(config);
    ASSERT_TRUE(status.has_value()) << Diagnostics();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Diagnostics();
    const std::vector<std::string> err = Lines(Err());
    // One warning line lists every default still in force, so both stderr and the UI log hold
    // exactly one warning.
    const size_t ui_warnings = testsupport::CountOf(UiLog(), "warning:");
    if (c.warned.empty()) {
      EXPECT_TRUE(err.empty()) << Err();
      EXPECT_EQ(ui_warnings, 0u);
      continue;
    }
    ASSERT_EQ(err.size(), 1u) << Err();
    EXPECT_NE(err[0].find("warning"), std::string::npos) << err[0];
    EXPECT_NE(err[0].find("set " + c.warned + " in the configuration"), std::string::npos) << err[0];
    EXPECT_EQ(ui_warnings, 1u) << UiLog();
  }
}

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    // SOCK_CLOEXEC keeps the launched node from inheriting this descriptor through fork and exec.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // snprintf truncates a long path silently, so ok_ also requires that the path fits in
    // sun_path.
    ok_ = fd_ >= 0 && path.string().size() < sizeof addr.sun_path &&
          bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

  // Collects datagrams until one holds `line` as one of its lines; false at
  // the deadline. Everything received is kept in order.
  bool WaitFor(const std::string& line, Millis timeout) {
    // Polls every 5 ms. Lines from all datagrams accumulate, so later checks see everything
    // received so far.
    return WaitUntil(
        [&] {
          Drain();
          return Has(line);
        },
        timeout, Millis(5));
  }
  // Takes what has arrived; the number of lines `line` among everything so far.
  size_t CountNow(const std::string& line) {
    // Takes new datagrams first, whereas Count only looks at what was already taken.
    Drain();
    return Count(line);
  }
  size_t Count(const std::string& line) const {
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  // Position of the first datagram line equal to `line`; npos when none.
  size_t IndexOf(const std::string& line) const {
    const auto it = std::find(lines_.begin(), lines_.end(), line);
    return it == lines_.end() ? std::string::npos : static_cast<size_t>(it - lines_.begin());
  }

 private:
  void Drain() {
    // A datagram longer than the buffer would be cut short. recv returns -1 once nothing is
    // waiting, which ends the loop.
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return;
      for (const std::string& l : Lines(std::string(buf, static_cast<size_t>(n)))) lines_.push_back(l);
    }
  }
  bool Has(const std::string& line) const { return IndexOf(line) != std::string::npos; }

  fs::path path_;
  int fd_ = -1;
  bool ok_ = false;
  std::vector<std::string> lines_;
};

TEST_F(NodeBinary, ServiceManagerHearsReadyKeepAlivesAndStopping) {
  NotifySocket manager(root_ / "notify");
  ASSERT_TRUE(manager.ok());
  const fs::path config = WriteConfig(testsupport::LoopbackHostOrder(20));
  // A 400 ms watchdog: keep-alives every 200 ms.
  const pid_t pid = Launch({"start", config.string()}, root_, true,
                           {{"NOTIFY_SOCKET", (root_ / "notify").string()}, {"WATCHDOG_USEC", "400000"}});
  ASSERT_TRUE(manager.WaitFor("READY=1", kNodeWait)) << Diagnostics();
  // When READY=1 arrives, the listeners must already be up.
  EXPECT_NE(UiLog().find("StartService:2"), std::string::npos) << "ready before the listeners opened";
  // At least two keep-alives show a repeating signal, not a single one.
  ASSERT_TRUE(WaitUntil([&] { return manager.CountNow("WATCHDOG=1") >= 2; }, kNodeWait))
      << "no keep-alives";
  EXPECT_EQ(manager.Count("STOPPING=1"), 0u);
  kill(pid, SIGTERM);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", kNodeWait)) << Diagnostics();
  const std::optional<int> status = WaitExit(pid, kNodeWait);
  ASSERT_TRUE(status.has_value()) << Diagnostics();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Diagnostics();
  // Exactly one READY and one STOPPING. A missing STOPPING would give npos and still pass the
  // order check, but the count above catches it.
  EXPECT_EQ(manager.Count("READY=1"), 1u);
  EXPECT_EQ(manager.Count("STOPPING=1"), 1u);
  EXPECT_LT(manager.IndexOf("READY=1"), manager.IndexOf("STOPPING=1"));
}

struct ToolCase {
  const char* tool;
  std::vector<std::string> args;
  int status;
  bool usage_on_stdout;
  bool usage_on_stderr;
};

TEST(ToolConventions, HelpSucceedsOnStdoutAndWrongArgumentsFailWithStatusTwo) {
  // Unlike imnode, imnode-center and imnode-cli treat no arguments as wrong: status 2 with usage
  // on stderr.
  const ToolCase cases[] = {
      {"imnode", {"--help"}, 0, true, false},
      {"imnode", {"--nonsense"}, 2, false, true},
      {"imnode-center", {"--help"}, 0, true, false},
      {"imnode-center", {"-h"}, 0, true, false},
      {"imnode-center", {}, 2, false, true},
      {"imnode-center", {"--nonsense", "x.json"}, 2, false, true},
      {"imnode-center", {"--directory"}, 2, false, true},
      {"imnode-cli", {"--help"}, 0, true, false},
      {"imnode-cli", {"-h"}, 0, true, false},
      {"imnode-cli", {}, 2, false, true},
      {"imnode-cli", {"--nonsense", "1", "login"}, 2, false, true},
      {"imnode-cli", {"fly"}, 2, false, true},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + ::testing::PrintToString(c.args));
    std::string error;
    // Each tool is looked up in the directory of the node binary.
    auto p = testsupport::ToolProcess::Start(testsupport::SiblingPath(IMNODE_BIN, c.tool), c.args,
                                             {}, &error);
    ASSERT_NE(p, nullptr) << error;
    int code = -1;
    ASSERT_TRUE(p->WaitExit(&code, kCommandWait));
    EXPECT_EQ(code, c.status) << p->Out() << p->Err();
    const auto has_usage = [](const std::string& text) {
      return text.find("sage") != std::string::npos;  // "Usage:" or "usage:"
    };
    EXPECT_EQ(has_usage(p->Out()), c.usage_on_stdout) << p->Out();
    EXPECT_EQ(has_usage(p->Err()), c.usage_on_stderr) << p->Err();
  }
}

}  // namespace
