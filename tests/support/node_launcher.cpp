// Node launcher: runs the node binary as a child process in a private
// temporary directory and waits for it with bounded polls only.
#include "support/node_launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <vector>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Pause between rounds of port checks while waiting for a start.
constexpr Millis kPortPollStep(20);

std::string RandomNodeGid() {
  static const char kHex[] = "0123456789ABCDEF";
  std::random_device device;
  std::string gid;
  for (int i = 0; i < 32; ++i) gid += kHex[device() % 16];
  return gid;
}

Json::Value ConfigJson(const NodeOptions& o, const std::string& data_dir) {
  // Starting from the extra keys means every key set below replaces a same-named extra key.
  Json::Value config = o.extra;
  config["debug"] = o.debug;
  config["cfg_created"] = Json::UInt64(std::time(nullptr));
  config["language"] = "en";
  // The listen address is written as its host-order number, not as dotted text.
  config["listen_ip"] = Json::UInt(o.listen_ip);
  config["bits"] = 0;
  config["path_data"] = data_dir;
  config["port_tcp_admin"] = o.port_admin;
  config["port_tcp_mobile"] = o.port_mobile;
  config["port_tcp_api"] = o.port_api;
  config["port_tcp_login"] = o.port_login;
  config["port_tcp_node"] = o.port_node;
  config["vms"] = false;
  config["node_gid"] = o.node_gid;
  config["center_pwd"] = o.center_pwd;
  return config;
}

// The node builds thousands of fan-out directories in its data root; on a
// memory file system creating and removing them takes a fraction of the time.
std::string TempParent() {
  if (const char* chosen = std::getenv("IMNODE_TEST_TMPDIR")) return chosen;
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return "/tmp";
}

bool WriteWholeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The stream state after the write tells whether both opening and writing succeeded.
  return static_cast<bool>(out);
}

// Inodes of the IPv4 sockets listening on address:port (`address` in host
// order), from /proc/net/tcp, which prints the address's network-order word
// and the port as hexadecimal numbers.
std::vector<std::string> ListeningInodes(uint32_t address, uint16_t port) {
  constexpr const char* kListenState = "0A";
  char local[32];
  // The address word and port are printed in uppercase hex as the table shows them; for example,
  // port 80 prints as 0050.
  std::snprintf(local, sizeof local, "%08X:%04X", ::htonl(address), port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  std::vector<std::string> inodes;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_addr, remote_addr, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local_addr >> remote_addr >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // The tenth whitespace-separated field is the inode. Only rows in listening state are kept, so
    // accepted connections sharing the local address are left out.
    if (local_addr == local && state == kListenState) inodes.push_back(inode);
  }
  return inodes;
}

// True when process `pid` holds one of the sockets `inodes`.
bool ProcessHoldsSocket(pid_t pid, const std::vector<std::string>& inodes) {
  std::error_code ec;
  // Socket descriptors link to "socket:[<inode>]". An unreadable fd directory gives false, and an
  // unreadable link gives an empty target that matches nothing.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    std::string target = fs::read_symlink(fd.path(), link_ec).string();
    for (const std::string& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

}  // namespace

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened inserts nothing, so the result is empty.
  text << in.rdbuf();
  return text.str();
}

bool PortAccepts(const std::string& host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // A host that is not dotted IPv4 fails before any connection is tried; the socket is closed at
  // once either way.
  bool ok = ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

uint8_t QuietLoopbackOctet(uint8_t first, uint8_t last, uint8_t start) {
  const int span = last - first + 1;
  for (int i = 0; i < span; ++i) {
    // The walk starts at start and wraps. For example, first 2, last 5 and start 4 try 4, 5, 2, 3.
    auto octet = static_cast<uint8_t>(first + (start - first + i) % span);
    if (!PortAccepts(HostOrderToText(LoopbackHostOrder(octet)), kOnlinePort)) return octet;
  }
  return start;
}

std::unique_ptr<NodeProcess> NodeProcess::Start(const NodeOptions& options, std::string* error,
                                                Millis timeout) {
  std::unique_ptr<NodeProcess> node(new NodeProcess());
  node->options_ = options;
  // The identifier is fixed before the configuration is written, so Restart keeps it.
  if (node->options_.node_gid.empty()) node->options_.node_gid = RandomNodeGid();
  // On failure the node goes out of scope here, and its destructor kills the process and removes
  // the directory.
  if (!node->Launch(error) || !node->WaitForPorts(timeout, error)) return nullptr;
  return node;
}

void NodeProcess::Kill() {
  if (!Running()) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &exit_status_, 0);
  exited_ = true;
}

bool NodeProcess::Restart(std::string* error, Millis timeout) {
  if (Running()) {
    *error = "node still running";
    return false;
  }
  // Clearing the old exit state lets Running check the new child. The configuration and data
  // directory are reused, and the console file keeps earlier output since it is appended to.
  exited_ = false;
  exit_status_ = 0;
  return Spawn(error) && WaitForPorts(timeout, error);
}

bool NodeProcess::Launch(std::string* error) {
  std::string pattern = TempParent() + "/imnode-node-XXXXXX";
  // mkdtemp fills in the X characters in place, so pattern becomes the directory path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = "mkdtemp failed under " + TempParent();
    return false;
  }
  root_ = pattern;
  // The trailing slash lets names such as center.txt and log be appended directly.
  data_dir_ = root_ + "/data/";
  config_path_ = root_ + "/config.json";
  console_path_ = root_ + "/console.txt";
  std::error_code ec;
  fs::create_directories(data_dir_, ec);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "\t";
  if (ec || !WriteWholeFile(config_path_, Json::writeString(writer, ConfigJson(options_, data_dir_)))) {
    *error = "cannot prepare " + root_;
    return false;
  }
  return Spawn(error);
}

bool NodeProcess::Spawn(std::string* error) {
  // Everything the child needs is built before fork(): a tool that runs
  // threads must not allocate between fork() and exec().
  std::vector<std::string> env_text = {"IMNODE_FOREGROUND=1"};
  // Any inherited IMNODE_FOREGROUND entry is dropped (the 18 characters include the equals sign),
  // so the child sees only the value 1.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).substr(0, 18) != "IMNODE_FOREGROUND=") env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {options_.binary.data(), const_cast<char*>("start"), config_path_.data(), nullptr};

  pid_ = ::fork();
  if (pid_ < 0) {
    *error = "fork failed";
    return false;
  }
  if (pid_ == 0) {
    // A node must not outlive a crashed test: it would keep the fixed ports.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Exit code 126 means the console or /dev/null could not be opened and 127 that execve failed;
    // both show in the start-up error's status.
    int console = ::open(console_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int null_in = ::open("/dev/null", O_RDONLY);
    if (console < 0 || null_in < 0) ::_exit(126);
    ::dup2(null_in, 0);
    ::dup2(console, 1);
    ::dup2(console, 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  // The parent cannot tell whether execve succeeded; WaitForPorts notices an early exit through
  // Running.
  return true;
}

bool NodeProcess::WaitForPorts(Millis timeout, std::string* error) {
  const std::string address = host();
  // These three ports must both accept a connection and be held by this process's listening
  // sockets.
  const uint16_t ports[] = {options_.port_node, options_.port_login, kOnlinePort};
  Deadline deadline(timeout);
  while (!deadline.Expired()) {
    if (!Running()) {
      *error = "node exited during start-up (status " + std::to_string(exit_status_) + ")\n" + Logs();
      return false;
    }
    // The listeners must be this process's own: another node on the same
    // address (a parallel test run) would accept just as well.
    bool all = true;
    for (uint16_t port : ports) {
      all = all && PortAccepts(address, port) &&
            ProcessHoldsSocket(pid_, ListeningInodes(options_.listen_ip, port));
    }
    // The listeners opened after these: listening is enough, as a probe
    // connection would show in the counters some tests read.
    for (uint16_t port : {options_.port_admin, options_.port_mobile, kRelayPort}) {
      // A port configured as 0 is not checked.
      all = all && (port == 0 || ProcessHoldsSocket(pid_, ListeningInodes(options_.listen_ip, port)));
    }
    if (all) return true;
    std::this_thread::sleep_for(kPortPollStep);
  }
  *error = "node ports did not open on " + address + "\n" + Logs();
  return false;
}

bool NodeProcess::Running() {
  if (exited_ || pid_ <= 0) return false;
  int status = 0;
  // WNOHANG returns the pid only once the child has ended, which also reaps it; the status is kept
  // for error messages.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    exit_status_ = status;
    return false;
  }
  return true;
}

bool NodeProcess::Stop(int* exit_status, Millis timeout) {
  if (Running()) ::kill(pid_, SIGTERM);
  // A process that had already ended counts as ended at once.
  bool ended = WaitUntil([this] { return !Running(); }, timeout);
  // On timeout the node is killed and reaped with a blocking wait, so exit_status_ then describes
  // the kill.
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &exit_status_, 0);
    exited_ = true;
  }
  if (exit_status != nullptr) *exit_status = exit_status_;
  return ended;
}

NodeProcess::~NodeProcess() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!root_.empty() && std::getenv("IMNODE_KEEP_TEST_DIRS") == nullptr) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

std::string NodeProcess::ReadCenterFile() const { return ReadWholeFile(data_dir_ + "center.txt"); }

bool NodeProcess::CenterFileExists() const {
  std::error_code ec;
  return fs::exists(data_dir_ + "center.txt", ec);
}

std::string NodeProcess::Logs() const {
  std::string text = "---- console (" + console_path_ + ") ----\n" + ReadWholeFile(console_path_);
  std::error_code ec;
  // A missing log directory sets ec and adds nothing; files come in the directory's listing order.
  for (const auto& entry : fs::directory_iterator(data_dir_ + "log", ec)) {
    text += "\n---- " + entry.path().string() + " ----\n" + ReadWholeFile(entry.path().string());
  }
  return text;
}

}  // namespace testsupport
