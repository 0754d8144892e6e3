// imnode-center: a development center for trying nodes out and for
// end-to-end tests. It is NOT the production center: it keeps its directory
// in one small JSON file, holds no state across restarts and trusts the
// loopback network it is meant for.
//
//   imnode-center --directory dir.json NODE...
//   NODE is a node configuration file, or host:port:node_gid[:login_port]
//   (the center password then comes from IMNODE_CENTER_PWD, default 580397).
#include <csignal>
#include <clocale>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "oxlib/digest.h"
#include "oxlib/text.h"
#include "devkit/dev_center.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

void Log(const std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::printf("%02d:%02d:%02d center: %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec, line.c_str());
  std::fflush(stdout);
}

constexpr int kExitUsage = 2;
constexpr const char* kUsageText =
    "usage: imnode-center --directory FILE NODE...\n"
    "  NODE  a node configuration file, or HOST:PORT:NODE_GID[:LOGIN_PORT]\n"
    "        (center password from IMNODE_CENTER_PWD, default 580397)\n"
    "A development and test tool, not the production center.\n";

// Asked for with --help: standard output, success.
int Help() {
  std::fputs(kUsageText, stdout);
  return 0;
}

// A command line it does not understand: standard error, status 2.
int Usage() {
  std::fputs(kUsageText, stderr);
  return kExitUsage;
}

// HOST:PORT:NODE_GID[:LOGIN_PORT]
bool ParseNodeSpec(const std::string& want, devkit::NodeTarget* t, std::string* error) {
  std::vector<std::string> parts;
  SplitString(want, ':', parts);
  auto port = [](const std::string& s) {
    char* end = nullptr;
    unsigned long n = std::strtoul(s.c_str(), &end, 10);
    return (*end == '\0' && n > 0 && n <= 65535) ? static_cast<uint16_t>(n) : uint16_t{0};
  };
  if (parts.size() < 3 || parts.size() > 4 || port(parts[1]) == 0 ||
      (parts.size() == 4 && port(parts[3]) == 0)) {
    *error = "'" + want + "' is neither a readable configuration file nor HOST:PORT:NODE_GID";
    return false;
  }
  t->host = parts[0];
  t->center_port = port(parts[1]);
  t->node_gid = parts[2];
  if (parts.size() == 4) t->login_port = port(parts[3]);
  if (const char* pwd = std::getenv("IMNODE_CENTER_PWD")) t->center_pwd = pwd;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_ALL, "");
  CryptoInit();
  std::string dir_path;
  std::vector<std::string> nodes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--directory" && i + 1 < argc) {
      dir_path = argv[++i];
    } else if (a == "-h" || a == "--help") {
      return Help();
    } else if (a.rfind("--", 0) == 0) {
      return Usage();
    } else {
      nodes.push_back(a);
    }
  }
  if (dir_path.empty() || nodes.empty()) return Usage();

  devkit::Directory directory;
  std::string error;
  if (!directory.LoadFile(dir_path, &error)) {
    std::fprintf(stderr, "imnode-center: %s\n", error.c_str());
    return 1;
  }
  devkit::DevCenter center(std::move(directory), Log);
  for (const std::string& want : nodes) {
    devkit::NodeTarget target;
    std::string file_error;
    if (!devkit::NodeTargetFromConfigFile(want, &target, &file_error) &&
        !ParseNodeSpec(want, &target, &error)) {
      std::fprintf(stderr, "imnode-center: %s\n", want.find(':') != std::string::npos
                                                      ? error.c_str()
                                                      : file_error.c_str());
      return 1;
    }
    center.AddNode(target);
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  center.Run(g_stop);
  return 0;
}
