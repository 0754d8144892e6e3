// Command line and process life of the node.
#include "node/node_main.h"

#include <dirent.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "node/settings/config.h"
#include "node/settings/node_context.h"
#include "node/api/https_api.h"
#include "metrics/http_endpoint.h"
#include "node/service_notify.h"
#include "node/thread_main.h"
#include "oxlib/digest.h"
#include "oxlib/keys.h"
#include "oxlib/fs.h"
#include "oxlib/log.h"
#include "oxlib/message.h"
#include "oxlib/text.h"
#include "oxlib/thread.h"

namespace {

constexpr rlim_t kOpenFileLimit = 60000;
constexpr unsigned kSettleSeconds = 1;
constexpr const char* kForegroundVar = "IMNODE_FOREGROUND";
constexpr const char* kVersionText = "imnode " IMNODE_VERSION;

void PrintLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) std::puts(line.c_str());
  std::fflush(stdout);
}

// One clear line on standard error for each line of a failure the exit
// status reports.
int FailWith(const std::string& program, const std::string& what) {
  std::fflush(stdout);
  std::istringstream lines(what);
  for (std::string line; std::getline(lines, line);) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), line.c_str());
  }
  return kExitFailure;
}

void PrintProblems(const std::string& program, const std::vector<std::string>& lines) {
  std::fflush(stdout);
  for (const std::string& line : lines) std::fprintf(stderr, "%s: %s\n", program.c_str(), line.c_str());
}

// A command line the node does not understand: usage on standard error.
int UsageError(const std::string& program) {
  std::fflush(stdout);
  for (const std::string& line : UsageLines(program)) std::fprintf(stderr, "%s\n", line.c_str());
  return kExitUsage;
}

// Paths and JSON text are UTF-8; take the environment's character set when it
// is UTF-8 and a UTF-8 one otherwise, so non-ASCII paths survive conversion.
void UseUtf8Locale() {
  if (std::setlocale(LC_CTYPE, "") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) {
    return;
  }
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "C");
}

// ---- stop ----

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Start time (clock ticks since boot) of a live process; false for zombies and
// vanished processes.
bool ProcessStartTime(pid_t pid, unsigned long long& start) {
  const std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;
  if (state.empty() || state == "Z" || state == "X") return false;
  std::string skip;
  for (int field = 4; field < 22; ++field) fields >> skip;  // fields 4..21
  return static_cast<bool>(fields >> start);
}

bool IsNodeOf(pid_t pid, const std::string& program) {
  const std::string cmdline = ReadSmallFile("/proc/" + std::to_string(pid) + "/cmdline");
  const size_t end0 = cmdline.find('\0');
  if (end0 == std::string::npos) return false;
  const size_t end1 = cmdline.find('\0', end0 + 1);
  const std::string arg1 = cmdline.substr(end0 + 1, end1 == std::string::npos ? end1 : end1 - end0 - 1);
  return ProgramName(cmdline.substr(0, end0)) == program && arg1 == "start";
}

// "stop" sends SIGUSR1, "drain" SIGUSR2, to the oldest running node.
int RunSignal(const std::string& program, int sig) {
  const pid_t pid = FindOldestNode(program, getpid());
  if (pid > 0) kill(pid, sig);
  return kExitOk;
}

// ---- create ----

int RunCreate(const std::string& program, const std::wstring& exe_dir, const std::wstring& path) {
  GlobalData g;
  g.InitPathsAt(exe_dir);
  g.data_root = exe_dir;  // written as "path_data" even if the tree could not be made
  MakeDefaultConfig(g);
  const bool saved = SaveJsonFile(ConfigToJson(g), path);
  PrintLines(CreateSummary(path, g));
  if (!saved) return FailWith(program, "cannot write the configuration file " + ToNarrow(path));
  return kExitOk;
}

// ---- start ----

// Leaves the terminal's session (unless in the foreground) and sets the
// signal dispositions of a service. False when no child could be forked.
bool Detach() {
  std::fflush(nullptr);
  if (!ForegroundRequested()) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child > 0) _exit(kExitOk);
    setsid();
  }
  // SIGXFSZ too: a write past the file-size limit (an operator's
  // LimitFSIZE= or ulimit -f) then fails with EFBIG, and the store that
  // made it fails like one that met a full disk, instead of the whole node
  // being killed.
  for (int sig : {SIGHUP, SIGQUIT, SIGPIPE, SIGTTOU, SIGTTIN, SIGCHLD, SIGINT, SIGTSTP, SIGXFSZ}) {
    signal(sig, SIG_IGN);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  if (chdir("/") != 0) {
    // Staying in the start directory is harmless: every path is absolute.
  }
  umask(0);
  return true;
}

std::string LimitText(rlim_t value) {
  return value == RLIM_INFINITY ? "unlimited" : std::to_string(value);
}

struct LimitStep {
  int resource;
  rlim_t wanted;
  const char* read_failed;  // line when the limit cannot be read
  const char* set_failed;   // line when it cannot be set as wanted
  const char* label;        // "<label> limit in force: ..."
};

// Sets both limits to the wanted value; otherwise raises the soft limit as far
// as the hard limit allows and says what is in force. False only when the
// limit cannot be read.
bool RaiseLimit(const LimitStep& step, bool& as_wanted) {
  struct rlimit old {};
  if (getrlimit(step.resource, &old) != 0) {
    std::puts(step.read_failed);
    return false;
  }
  struct rlimit wanted {step.wanted, step.wanted};
  if (setrlimit(step.resource, &wanted) == 0) return true;
  as_wanted = false;
  std::puts(step.set_failed);
  struct rlimit raised = old;
  raised.rlim_cur = (old.rlim_max == RLIM_INFINITY || old.rlim_max >= step.wanted) ? step.wanted
                                                                                     : old.rlim_max;
  setrlimit(step.resource, &raised);
  struct rlimit now {};
  if (getrlimit(step.resource, &now) != 0) now = old;
  std::printf("%s limit in force: soft %s, hard %s\n", step.label, LimitText(now.rlim_cur).c_str(),
              LimitText(now.rlim_max).c_str());
  return true;
}

bool RaiseLimits() {
  static const LimitStep kSteps[] = {
      {RLIMIT_NOFILE, kOpenFileLimit, "Get RLIMIT_NOFILE failed! you need to be root to run this.",
       "Change RLIMIT_NOFILE failed,start this server by user :root", "Open-file"},
      {RLIMIT_CORE, RLIM_INFINITY, "Get RLIMIT_CORE failed! you need to be root to run this.",
       "Change RLIMIT_CORE failed,start this server by user :root", "Core-file"},
  };
  bool as_wanted = true;
  for (const LimitStep& step : kSteps) {
    if (!RaiseLimit(step, as_wanted)) {
      std::fflush(stdout);
      return false;
    }
  }
  if (as_wanted) std::puts("Change System Resource Limit Success");
  std::fflush(stdout);
  return true;
}

// Set before the handler is installed; the handler only lowers its run flag.
ThreadMain* g_stop_target = nullptr;

void OnStopSignal(int) { g_stop_target->RequestStop(); }
void OnDrainSignal(int) { g_stop_target->RequestDrain(); }

void OnReopenSignal(int) { g_stop_target->RequestLogReopen(); }

void SetHandler(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

void SetStopHandler(void (*stop)(int), void (*drain)(int)) {
  SetHandler(SIGTERM, stop);
  SetHandler(SIGUSR1, stop);
  SetHandler(SIGUSR2, drain);
}

// SIGTERM and SIGUSR1 stop the node, SIGUSR2 drains it, SIGHUP reopens its logs.
void InstallStopHandler(ThreadMain& target) {
  g_stop_target = &target;
  SetStopHandler(&OnStopSignal, &OnDrainSignal);
  SetHandler(SIGHUP, &OnReopenSignal);
}

// The main thread object dies with RunStart; a late signal must not reach
// it.
void RemoveStopHandler() {
  SetStopHandler(SIG_IGN, SIG_IGN);
  SetHandler(SIGHUP, SIG_IGN);
}

void ShutDown(NodeContext& ctx) {
  ctx.ui_log.Reset();
  CryptoCleanup();
}

// One line naming every setting still at its public built-in value, on
// standard error and in the UI log; nothing when all were changed.
void WarnUnsafeDefaults(const std::string& program, const NodeContext& ctx) {
  const std::vector<std::string> names = UnsafeDefaults(ctx.settings, ctx.keys);
  if (names.empty()) return;
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "\"" : ", \"") + name + "\"";
  const std::string line = "warning: built-in defaults in force, unsafe in production: set " + list +
                           " in the configuration";
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", program.c_str(), line.c_str());
  ctx.ui_log.Log("%s", line.c_str());
}

// One line when some but not all of the API's three settings are set: the
// API port then stays as it is without them.
void WarnPartialApi(const std::string& program, const NodeContext& ctx) {
  if (!ctx.settings.api.Partial()) return;
  const std::string line = std::string("warning: the HTTPS API needs \"") + kApiCertKey + "\", \"" +
                           kApiKeyKey + "\" and \"" + kApiTokenKey +
                           "\" together; it stays off";
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", program.c_str(), line.c_str());
  ctx.ui_log.Log("%s", line.c_str());
}

// Binds the metrics endpoint when "metrics_addr" asks for one, before the
// process detaches, so that an address in use fails the start visibly.
bool BindMetrics(metrics::HttpEndpoint& endpoint, const std::string& text, std::string& error) {
  if (text.empty()) return true;
  ListenAddress where;
  if (!ParseListenAddress(text, where, error)) return false;
  return endpoint.Bind(where, error);
}

// Binds the API port for the HTTPS API when its three settings are set;
// otherwise the socket thread holds the port as before.
bool BindApi(HttpsApi& api, const GlobalData& g, std::string& error) {
  if (!g.api.Enabled()) return true;
  return api.Bind(g.listen_addr, g.ports.api, error);
}

void ReleaseLine(void* param1, void*) { delete static_cast<std::string*>(param1); }

// What the API's routes reach the running node through.
ApiContext ApiContextFor(NodeContext& ctx, ThreadMain& main_thread) {
  const GlobalData& g = ctx.settings;
  ApiContext c;
  c.ask = [&main_thread](const std::shared_ptr<ApiQuery>& q) {
    return PostApiQuery(main_thread.SocketTid(), q) && q->Wait(HttpsApi::kAnswerWait);
  };
  c.log_action = [](const std::string& line) {
    auto* copy = new std::string(line);
    if (!PostMainMessage(OxMainTid(), kMsgUiLine, copy, nullptr, &ReleaseLine)) delete copy;
  };
  c.transfers = [&main_thread] { return main_thread.Transfers(); };
  c.version = IMNODE_VERSION;
  c.node_gid = GuidToText(g.node_gid);
  c.node_id = [&ctx] { return ctx.node_id(); };
  c.started_at = static_cast<int64_t>(time(nullptr));
  c.drain_seconds = g.api.drain_seconds;
  return c;
}

// The data root must be a directory the node can write to; the tree under
// it is made at start. One line naming "path_data" otherwise.
std::string CheckDataRoot(const std::wstring& root) {
  const std::string narrow = ToNarrow(root);
  struct stat st {};
  if (::stat(narrow.c_str(), &st) != 0) {
    return "\"path_data\": " + narrow + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "\"path_data\": " + narrow + ": " + std::strerror(ENOTDIR);
  if (access(narrow.c_str(), W_OK | X_OK) != 0) {
    return "\"path_data\": " + narrow + ": " + std::strerror(errno);
  }
  return {};
}

// Everything "check" and "start" find wrong with a parsed configuration
// before anything is made: the keys, then the data root.
ConfigReport CheckForStart(const std::wstring& exe_dir, const Json::Value& doc) {
  ConfigReport report = CheckConfigDoc(doc);
  if (report.errors.empty()) {
    std::string root_problem = CheckDataRoot(DataRootFor(doc, exe_dir));
    if (!root_problem.empty()) report.errors.push_back(std::move(root_problem));
  }
  return report;
}

std::string ReadFailure(const std::wstring& path) {
  return "cannot read the configuration file " + ToNarrow(path) +
         " (missing, unreadable or not valid JSON)";
}

// ---- check ----

int RunCheck(const std::string& program, const std::wstring& exe_dir, const std::wstring& path) {
  Json::Value doc;
  if (!ReadConfigFile(path, doc)) return FailWith(program, ReadFailure(path));
  const ConfigReport report = CheckForStart(exe_dir, doc);
  PrintProblems(program, report.warnings);
  if (!report.errors.empty()) {
    PrintProblems(program, report.errors);
    return kExitFailure;
  }
  // Read as start reads it, with the data root taken as it is: nothing is
  // created.
  GlobalData g;
  g.program_dir = exe_dir;
  g.data_root = DataRootFor(doc, exe_dir);
  ProtocolKeys keys = DefaultProtocolKeys();
  std::string error;
  if (!ApplyConfig(doc, g, keys, error)) return FailWith(program, error);
  PrintLines(SettingsLines(doc, g, keys));
  PrintLines({"configuration " + ToNarrow(path) + " is valid"});
  return kExitOk;
}

// ---- start ----

// Steps up to the loaded configuration; false with the problems, one per
// line. Warnings go to standard error at once and to the UI log once it is
// open.
bool LoadForStart(const std::string& program, const std::wstring& exe_dir, const Json::Value& doc,
                  NodeContext& ctx, std::string& error) {
  GlobalData& g = ctx.settings;
  const ConfigReport report = CheckForStart(exe_dir, doc);
  PrintProblems(program, report.warnings);
  if (!report.errors.empty()) {
    for (const std::string& line : report.errors) error += (error.empty() ? "" : "\n") + line;
    return false;
  }
  CryptoInit();
  // The tree is made only where the data root ends up.
  g.program_dir = exe_dir;
  if (!ApplyConfig(doc, g, ctx.keys, error)) return false;
  ctx.OpenLogs();
  for (const std::string& line : report.warnings) ctx.ui_log.Log("%s", line.c_str());
  return true;
}

int RunStart(const std::string& program, const std::wstring& exe_dir, const std::wstring& path) {
  Json::Value doc;
  if (!ReadConfigFile(path, doc)) {
    return FailWith(program, ReadFailure(path));
  }
  std::printf("Start program with config: %s\n", ToNarrow(path).c_str());
  std::fflush(stdout);

  srand(static_cast<unsigned>(time(nullptr)));
  for (int i = 0; i < 3; ++i) rand();
  std::string error;
  NodeContext ctx;
  if (!LoadForStart(program, exe_dir, doc, ctx, error)) return FailWith(program, error);

  const GlobalData& g = ctx.settings;
  WarnUnsafeDefaults(program, ctx);
  WarnPartialApi(program, ctx);
  metrics::HttpEndpoint endpoint;
  if (!BindMetrics(endpoint, g.metrics_addr, error)) return FailWith(program, error);
  HttpsApi api;
  if (!BindApi(api, g, error)) return FailWith(program, error);
  ThreadMain main_thread(ctx);
  if (!Detach()) return FailWith(program, "cannot detach from the terminal: fork failed");
  OxSetMainTid(OxGetTid());  // after fork: the thread that runs the loop
  if (!RaiseLimits()) return FailWith(program, "cannot read a resource limit");
  if (!endpoint.Start(error)) return FailWith(program, error);
  if (!api.Start(g.api, ApiContextFor(ctx, main_thread), error)) return FailWith(program, error);
  main_thread.MarkRunning();
  InstallStopHandler(main_thread);
  TheServiceNotifier().Init();
  // The main loop otherwise sleeps until a message arrives; the heartbeat
  // behind /healthz and the service manager's keep-alive need a round at
  // least every few seconds.
  main_thread.set_round_period_ms(1000);
  sleep(kSettleSeconds);
  ctx.ui_log.Log("Node starting, data root %s", ToNarrow(g.data_root).c_str());
  if (endpoint.Running()) ctx.ui_log.Log("Metrics endpoint on %s", g.metrics_addr.c_str());
  if (api.Running()) ctx.ui_log.Log("HTTPS API on port %u", static_cast<unsigned>(g.ports.api));

  RegisterMainReceiver(OxMainTid());
  main_thread.Run();
  RemoveStopHandler();
  UnregisterMainReceiver(OxMainTid());
  api.Stop();
  endpoint.Stop();
  OxMessageList late;
  TakeMainMessages(late);  // nobody handles these any more; frees their payloads
  late.clear();

  const std::string failure = main_thread.failure();
  ctx.ui_log.Log("Node stopped%s", failure.empty() ? "" : " after a failed start");
  ShutDown(ctx);
  if (!failure.empty()) return FailWith(program, failure);
  return kExitOk;
}

int RunWithConfig(const std::string& program, const std::string& command, const char* name) {
  std::wstring exe_dir, exe_name;
  if (!ExeDir(exe_dir, exe_name)) {
    return FailWith(program, "cannot find the executable's directory from /proc/self/exe");
  }
  std::wstring wide_name;
  if (!WideFromNarrow(name, wide_name)) return FailWith(program, "unusable configuration file name");
  const std::wstring path = ConfigPathFor(exe_dir, wide_name);
  if (command == "create") return RunCreate(program, exe_dir, path);
  if (command == "check") return RunCheck(program, exe_dir, path);
  return RunStart(program, exe_dir, path);
}

}  // namespace

std::string ProgramName(std::string_view argv0) {
  const size_t slash = argv0.rfind('/');
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

std::vector<std::string> UsageLines(const std::string& program) {
  return {"Usage:", "Create default config:" + program + " create config.json",
          "Check config:" + program + " check config.json",
          "Start program:" + program + " start config.json", "Stop program:" + program + " stop",
          "Drain program:" + program + " drain"};
}

std::wstring ConfigPathFor(const std::wstring& exe_dir, std::wstring_view name) {
  if (!name.empty() && name.front() == L'/') return std::wstring(name);
  return exe_dir + std::wstring(name);
}

pid_t FindOldestNode(const std::string& program, pid_t self) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t oldest = 0;
  unsigned long long oldest_start = std::numeric_limits<unsigned long long>::max();
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    unsigned long long start = 0;
    if (!IsNodeOf(static_cast<pid_t>(pid), program) ||
        !ProcessStartTime(static_cast<pid_t>(pid), start)) {
      continue;
    }
    if (start < oldest_start || (start == oldest_start && pid < oldest)) {
      oldest = static_cast<pid_t>(pid);
      oldest_start = start;
    }
  }
  closedir(proc);
  return oldest;
}

bool ForegroundRequested() {
  const char* value = std::getenv(kForegroundVar);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

int NodeMain(int argc, char** argv) {
  UseUtf8Locale();
  const std::string program = ProgramName(argc > 0 ? argv[0] : "");
  if (argc <= 1) {
    PrintLines(UsageLines(program));
    return kExitOk;
  }
  const std::string command = argv[1];
  if (argc == 2) {
    if (command == "stop") return RunSignal(program, SIGUSR1);
    if (command == "drain") return RunSignal(program, SIGUSR2);
    if (command == "--help" || command == "-h") {
      PrintLines(UsageLines(program));
      return kExitOk;
    }
    if (command == "--version") {
      PrintLines({kVersionText});
      return kExitOk;
    }
  }
  if (argc == 3 && (command == "create" || command == "start" || command == "check")) {
    return RunWithConfig(program, command, argv[2]);
  }
  return UsageError(program);
}
