// imnode-cli: a command-line client of the node. It logs a user in through
// the node's login and online ports (the development center decides the
// login), sends text messages, prints the messages that arrive, and asks the
// node's UDP service for its ports. The password is read from the
// environment or a file, never from the command line, so that it does not
// show in process listings.
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "oxlib/digest.h"
#include "devkit/dev_client.h"
#include "devkit/dev_wire.h"

namespace {

using devkit::ClientOptions;
using devkit::DevClient;
using devkit::Incoming;
using devkit::Millis;

// Exit status for a command line that cannot be parsed; runtime failures reported through Fail use
// 1 instead, so scripts can tell the two apart.
constexpr int kExitUsage = 2;
// How long RunSend waits for the node to acknowledge the message; the failure text divides it by
// 1000 and shows 5 s.
constexpr int kAckWaitMs = 5000;

// Set only by the SIGINT/SIGTERM handler. The send and listen loops poll it between waits so
// Ctrl-C ends them with a normal status.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

constexpr const char* kUsageText =
      "usage: imnode-cli [options] COMMAND\n"
      "options:\n"
      "  --host ADDR          node address (default 127.0.0.1)\n"
      "  --login-port N       node login port (default 5055); also its UDP port\n"
      "  --online-port N      node online port (default 5056)\n"
      "  --admin-port N       node administrator port (default 5085)\n"
      "  --account NAME       account to log in with\n"
      "  --password-file F    file whose first line is the password\n"
      "                       (default: the IMNODE_PASSWORD environment variable)\n"
      "commands:\n"
      "  login                log in and out again (checks the account)\n"
      "  send UID TEXT...     send a text message to user UID and wait for delivery\n"
      "  listen [--count N] [--seconds S]\n"
      "                       print arriving messages (until N messages, S seconds or Ctrl-C)\n"
      "  upload FILE          store FILE on the node; prints the id to download it by\n"
      "  download ID OUT      fetch the file ID (from any node) into OUT\n"
      "  query-udp [--type 2|3]\n"
      "                       ask the node's UDP service for its online (2) or relay (3) port\n";

// A command line it does not understand: usage on standard error.
int Usage() {
  std::fputs(kUsageText, stderr);
  return kExitUsage;
}

bool IsHelp(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

// Accepts only a whole decimal string in [0, max]. For example, "65536" with max 65535 fails,
// "12x" fails because end stops at 'x', and "" fails because end == text. A leading '-' is refused
// explicitly because strtoull would otherwise negate it into a large unsigned value.
bool ParseNumber(const char* text, uint64_t max, uint64_t* out) {
  char* end = nullptr;
  // strtoull only sets ERANGE on overflow and never clears errno, so a stale value from an earlier
  // call must be cleared first.
  errno = 0;
  unsigned long long n = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n > max || text[0] == '-') return false;
  *out = n;
  return true;
}

// Returns 1 so callers can write `return Fail(...)` as their exit status.
int Fail(const std::string& what) {
  std::fprintf(stderr, "imnode-cli: %s\n", what.c_str());
  return 1;
}

// An empty file name means the password comes from IMNODE_PASSWORD. Otherwise only the first line
// of the file is used.
bool ReadPassword(const std::string& file, std::string* password, std::string* error) {
  if (file.empty()) {
    const char* env = std::getenv("IMNODE_PASSWORD");
    if (!env) {
      *error = "no password: set IMNODE_PASSWORD or give --password-file";
      return false;
    }
    *password = env;
    return true;
  }
  std::ifstream in(file);
  // getline fails on a completely empty file, which is then reported as unreadable. A file
  // starting with a bare newline gives an empty password.
  if (!in || !std::getline(in, *password)) {
    *error = "cannot read the password file " + file;
    return false;
  }
  // Drops one trailing carriage return so files saved with CRLF line endings give the same
  // password.
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return true;
}

// Reports a failed login on standard error itself and returns null, so each command only has to
// return 1. On success it prints the user id and node id.
std::unique_ptr<DevClient> LogIn(const ClientOptions& options) {
  std::string error;
  auto client = DevClient::LogIn(options, &error);
  if (!client) {
    Fail(error);
    return nullptr;
  }
  std::printf("logged in as user %u on node %u\n", client->uid(), client->node_id());
  std::fflush(stdout);
  return client;
}

int RunSend(const ClientOptions& options, const std::vector<std::string>& args) {
  uint64_t to = 0;
  // The recipient must fit in 32 bits because SendText takes a uint32_t. The remaining words are
  // joined with single spaces: send 42 hello world gives "hello world".
  if (args.size() < 2 || !ParseNumber(args[0].c_str(), UINT32_MAX, &to)) return Usage();
  std::string text = args[1];
  for (size_t i = 2; i < args.size(); ++i) text += " " + args[i];
  auto client = LogIn(options);
  if (!client) return 1;
  uint64_t id = 0;
  if (!client->SendText(static_cast<uint32_t>(to), text, &id)) {
    return Fail("the node closed the connection");
  }
  // Waits for the acknowledgement carrying the id SendText returned. Incoming messages and
  // acknowledgements of other ids are skipped. An empty result from Next ends the wait and is
  // reported as no confirmation.
  devkit::Deadline deadline{Millis(kAckWaitMs)};
  while (!deadline.Expired() && !g_stop) {
    auto in = client->Next(Millis(deadline.RemainingMs()));
    if (!in) break;
    if (in->kind != Incoming::kAck || in->msg_id != id) continue;
    // Any result other than kDevOk is reported as the recipient being offline.
    if (in->result == devkit::kDevOk) {
      std::printf("delivered to %llu\n", static_cast<unsigned long long>(to));
      return 0;
    }
    return Fail("user " + std::to_string(to) + " is not online; the message was not delivered");
  }
  return Fail("no delivery confirmation from user " + std::to_string(to) + " within " +
              std::to_string(kAckWaitMs / 1000) + " s");
}

// Options come in "--count N" / "--seconds S" pairs, in any order. A value of 0, or leaving the
// option out, means no limit.
int RunListen(const ClientOptions& options, const std::vector<std::string>& args) {
  uint64_t count = 0, seconds = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    bool ok = i + 1 < args.size() &&
              ((args[i] == "--count" && ParseNumber(args[i + 1].c_str(), UINT32_MAX, &count)) ||
               (args[i] == "--seconds" && ParseNumber(args[i + 1].c_str(), 86400 * 365, &seconds)));
    if (!ok) return Usage();
    ++i;
  }
  auto client = LogIn(options);
  if (!client) return 1;
  std::printf("listening (Ctrl-C to stop)\n");
  std::fflush(stdout);
  // Without --seconds the deadline is INT32_MAX ms, about 24.8 days, so only the count or a signal
  // normally ends the loop.
  devkit::Deadline deadline{Millis(seconds ? seconds * 1000 : INT32_MAX)};
  uint64_t received = 0;
  while (!g_stop && !deadline.Expired() && (count == 0 || received < count)) {
    // Each wait is at most 500 ms, so g_stop and the deadline are rechecked at least twice a
    // second.
    auto in = client->Next(Millis(std::min(deadline.RemainingMs(), 500)));
    if (!in) {
      // An empty result is either a timeout or a closed connection; closed() tells them apart.
      if (client->closed()) return Fail("the node closed the connection");
      continue;
    }
    // A logoff ends listening with status 1. kLogoffReplaced marks a login of the same account
    // elsewhere.
    if (in->kind == Incoming::kLogoff) {
      return Fail(in->result == kLogoffReplaced ? "logged off: the account logged in elsewhere"
                                                : "logged off by the center");
    }
    // Only text messages count toward --count; acknowledgements and other kinds are ignored.
    if (in->kind != Incoming::kMessage) continue;
    ++received;
    std::printf("message from %u at %s: %s\n", in->from,
                devkit::LocalTimeText(in->time).c_str(), in->text.c_str());
    std::fflush(stdout);
  }
  return 0;
}

int RunUpload(const ClientOptions& options, const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage();
  auto client = LogIn(options);
  if (!client) return 1;
  std::string id, error;
  if (!client->Upload(args[0], &id, &error)) return Fail(error);
  std::printf("uploaded %s as %s\n", args[0].c_str(), id.c_str());
  return 0;
}

int RunDownload(const ClientOptions& options, const std::vector<std::string>& args) {
  if (args.size() != 2) return Usage();
  auto client = LogIn(options);
  if (!client) return 1;
  std::string error;
  uint64_t size = 0;
  // Download fills in the byte count written to OUT, which is echoed in the success line.
  if (!client->Download(args[0], args[1], &size, &error)) return Fail(error);
  std::printf("downloaded %s to %s (%llu bytes)\n", args[0].c_str(), args[1].c_str(),
              static_cast<unsigned long long>(size));
  return 0;
}

int RunAdminLogin(const ClientOptions& options, const std::vector<std::string>& args) {
  if (!args.empty()) return Usage();
  std::string error;
  // Takes no command arguments. AdminLogIn returns an optional id that is empty on failure, with
  // the reason in error.
  auto id = devkit::AdminLogIn(options, &error);
  if (!id) return Fail(error);
  std::printf("administrator logged in as id %u\n", *id);
  return 0;
}

int RunQueryUdp(const ClientOptions& options, const std::vector<std::string>& args) {
  // Defaults to the online server type. --type accepts any value up to 255 and passes it on as a
  // uint8_t.
  uint64_t type = kServerTypeOnline;
  if (!args.empty() && (args.size() != 2 || args[0] != "--type" ||
                        !ParseNumber(args[1].c_str(), 255, &type))) {
    return Usage();
  }
  std::vector<PkgServerEntry> servers;
  std::string error;
  // Sent to the login port, which the usage text says is also the node's UDP port.
  if (!devkit::QueryUdpServer(options.host, options.login_port, static_cast<uint8_t>(type),
                                   &servers, &error)) {
    return Fail(error);
  }
  for (const PkgServerEntry& s : servers) {
    std::printf("server type %u: node %u, port %u, udp port %u\n", s.type, s.id, s.port, s.port2);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_ALL, "");
  CryptoInit();
  ClientOptions options;
  std::string password_file;
  // Help is honoured only as the sole argument. Anywhere else, "--help" is an unknown option and
  // gives usage with status 2.
  if (argc == 2 && IsHelp(argv[1])) {
    std::fputs(kUsageText, stdout);
    return 0;
  }
  int i = 1;
  // Options are "--name value" pairs before the command. The first argument not starting with "--"
  // is the command, and everything after it belongs to the command.
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    std::string opt = argv[i];
    if (i + 1 >= argc) return Usage();
    uint64_t n = 0;
    const char* v = argv[i + 1];
    if (opt == "--host") options.host = v;
    else if (opt == "--account") options.account = v;
    else if (opt == "--password-file") password_file = v;
    else if (opt == "--login-port" && ParseNumber(v, 65535, &n) && n) options.login_port = static_cast<uint16_t>(n);
    else if (opt == "--online-port" && ParseNumber(v, 65535, &n) && n) options.online_port = static_cast<uint16_t>(n);
    else if (opt == "--admin-port" && ParseNumber(v, 65535, &n) && n) options.admin_port = static_cast<uint16_t>(n);
    else return Usage();
  }
  if (i >= argc) return Usage();
  std::string command = argv[i];
  std::vector<std::string> args(argv + i + 1, argv + argc);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Ignoring SIGPIPE makes writes to a socket the node has closed fail with an error instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);

  // query-udp is dispatched before the account and password checks, so it needs no credentials.
  if (command == "query-udp") return RunQueryUdp(options, args);
  using Runner = int (*)(const ClientOptions&, const std::vector<std::string>&);
  // The login lambda captures nothing, so it converts to the same function-pointer type as the
  // named runners.
  const std::pair<const char*, Runner> runners[] = {
      {"send", RunSend}, {"listen", RunListen}, {"upload", RunUpload}, {"download", RunDownload},
      {"admin-login", RunAdminLogin},
      {"login", [](const ClientOptions& o, const std::vector<std::string>& a) {
         return a.empty() ? (LogIn(o) ? 0 : 1) : Usage();
       }}};
  Runner run = nullptr;
  for (const auto& [name, runner] : runners) {
    if (command == name) run = runner;
  }
  if (!run) return Usage();
  std::string error;
  // Credentials are checked only after the command is recognised, so an unknown command still
  // gives usage and status 2.
  if (options.account.empty()) return Fail("no account: give --account");
  if (!ReadPassword(password_file, &options.password, &error)) return Fail(error);
  return run(options, args);
}
