// The development tools as a user runs them: two nodes on their own loopback
// addresses, the development center serving both from a directory file, and
// command-line clients logging users in on either node, chatting across the
// nodes, passing a file from one node to the other, being refused with a
// wrong password, an administrator console logging in, and asking a node's
// UDP service for its ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "devkit/dev_directory.h"
#include "devkit/dev_wire.h"
#include "oxlib/guid.h"
#include "protocol/pkg_session_records.h"
#include "devkit/packets.h"
#include "devkit/pc_client.h"
#include "support/node_launcher.h"
#include "support/tool_process.h"

namespace testsupport {
namespace {

constexpr Millis kStartWait(30000);  // generous: sanitizer builds start slowly on a busy machine
constexpr Millis kRunWait(15000);
constexpr uint16_t kLoginPort = 15055;

constexpr uint32_t kAlice = 10001;
constexpr uint32_t kBob = 10002;
constexpr uint32_t kCarol = 10003;  // in the directory, never online

const char* const kDirectory = R"({
  "users": [
    {"id": 10001, "account": "alice", "password": "alice-pw", "name": "Alice"},
    {"id": 10002, "account": "bob", "password": "bob-pw", "name": "Bob"},
    {"id": 10003, "account": "carol", "password": "carol-pw", "name": "Carol"}
  ],
  "admins": [{"id": 4294967000, "account": "root", "password": "root-pw"}],
  "orgs": [{"name": "Example", "members": [10001, 10002, 10003]}]
})";

std::string Tool(const char* name) { return SiblingPath(IMNODE_BIN, name); }

// Two nodes (127.N.0.40 and .41, N from IMNODE_TEST_NET) and the center
// serving both; shared by the tests of this suite, since bringing them up
// takes a few seconds.
class ToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (uint8_t octet : {40, 41}) {
      NodeOptions options;
      options.binary = IMNODE_BIN;
      options.listen_ip = LoopbackHostOrder(octet);
      options.port_login = kLoginPort;
      std::string error;
      auto node = NodeProcess::Start(options, &error, kStartWait);
      ASSERT_NE(node, nullptr) << error;
      nodes_.push_back(std::move(node));
    }
    std::string dir = std::string(TempRoot()) + "/imnode-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    directory_ = dir + "/directory.json";
    std::ofstream(directory_) << kDirectory;
    std::string error;
    center_ = ToolProcess::Start(
        Tool("imnode-center"),
        {"--directory", directory_, nodes_[0]->config_path(), nodes_[1]->config_path()}, {},
        &error);
    ASSERT_NE(center_, nullptr) << error;
    ASSERT_TRUE(center_->WaitForOutput("is up as node id", kStartWait, 2))
        << center_->Out() << center_->Err();
  }

  static void TearDownTestSuite() {
    if (center_) {
      center_->Signal(SIGTERM);
      int code = -1;
      EXPECT_TRUE(center_->WaitExit(&code, kRunWait)) << "the center ignored SIGTERM";
      EXPECT_EQ(code, 0);
    }
    center_.reset();
    for (auto& node : nodes_) {
      int status = 0;
      EXPECT_TRUE(node->Stop(&status));
    }
    nodes_.clear();
    if (!directory_.empty()) {
      ::unlink(directory_.c_str());
      ::rmdir(directory_.substr(0, directory_.rfind('/')).c_str());
    }
  }

  void TearDown() override {
    if (!HasFailure()) return;
    if (center_) std::cerr << "--- center output\n" << center_->Out() << center_->Err();
    for (auto& node : nodes_) std::cerr << node->Logs();
  }

  // A client of node `index` logged in as `account` with `password`.
  static std::unique_ptr<ToolProcess> Cli(size_t index, const std::string& account,
                                          const std::string& password,
                                          const std::vector<std::string>& command) {
    std::vector<std::string> args{"--host",       nodes_[index]->host(),
                                  "--login-port", std::to_string(kLoginPort),
                                  "--admin-port", std::to_string(nodes_[index]->options().port_admin),
                                  "--account",    account};
    args.insert(args.end(), command.begin(), command.end());
    std::string error;
    auto p = ToolProcess::Start(Tool("imnode-cli"), args, {"IMNODE_PASSWORD=" + password}, &error);
    EXPECT_NE(p, nullptr) << error;
    return p;
  }

  // A path in this suite's temporary directory.
  static std::string TempPath(const std::string& name) {
    return directory_.substr(0, directory_.rfind('/') + 1) + name;
  }

  // Runs a client to its end; the exit code, or -1 when it did not end.
  static int RunToEnd(ToolProcess& p) {
    int code = -1;
    EXPECT_TRUE(p.WaitExit(&code, kRunWait)) << "client still running: " << p.Out() << p.Err();
    return code;
  }

  static std::vector<std::unique_ptr<NodeProcess>> nodes_;
  static std::unique_ptr<ToolProcess> center_;
  static std::string directory_;
};

std::vector<std::unique_ptr<NodeProcess>> ToolsTest::nodes_;
std::unique_ptr<ToolProcess> ToolsTest::center_;
std::string ToolsTest::directory_;

TEST_F(ToolsTest, TwoUsersOnTwoNodesChat) {
  auto bob = Cli(1, "bob", "bob-pw", {"listen", "--count", "1", "--seconds", "30"});
  ASSERT_TRUE(bob);
  ASSERT_TRUE(bob->WaitForOutput("listening", kRunWait)) << bob->Out() << bob->Err();
  EXPECT_NE(bob->Out().find("logged in as user " + std::to_string(kBob)), std::string::npos);

  const std::string text = "hello Bob, this is Alice";
  auto alice = Cli(0, "alice", "alice-pw", {"send", std::to_string(kBob), text});
  ASSERT_TRUE(alice);
  EXPECT_EQ(RunToEnd(*alice), 0) << alice->Out() << alice->Err();
  EXPECT_NE(alice->Out().find("delivered to " + std::to_string(kBob)), std::string::npos)
      << alice->Out();

  EXPECT_EQ(RunToEnd(*bob), 0) << bob->Err();
  const std::string out = bob->Out();
  EXPECT_NE(out.find("message from " + std::to_string(kAlice) + " at "), std::string::npos) << out;
  EXPECT_NE(out.find(": " + text + "\n"), std::string::npos) << out;
}

// A file uploaded by a user on the first node comes out byte for byte for a
// user on the second node, through the center; sizes around the node's
// 4096-byte pieces and its batches of eight pieces, and one of more batches
// than a download hands over at once (the rest follow as batches are written).
TEST_F(ToolsTest, FileUploadedOnOneNodeDownloadsOnTheOther) {
  const size_t sizes[] = {1, 4096, 4097, 8 * 4096 + 1, 200000, 20 * 8 * 4096 + 5};
  for (size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + size) % 251);
    const std::string up = TempPath("up.bin");
    const std::string down = TempPath("down.bin");
    std::ofstream(up, std::ios::binary) << bytes;

    auto alice = Cli(0, "alice", "alice-pw", {"upload", up});
    ASSERT_TRUE(alice);
    ASSERT_EQ(RunToEnd(*alice), 0) << alice->Out() << alice->Err();
    const std::string marker = "uploaded " + up + " as ";
    const std::string out = alice->Out();
    size_t at = out.find(marker);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string id = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());

    auto bob = Cli(1, "bob", "bob-pw", {"download", id, down});
    ASSERT_TRUE(bob);
    ASSERT_EQ(RunToEnd(*bob), 0) << bob->Out() << bob->Err();
    EXPECT_TRUE(ReadWholeFile(down) == bytes) << "downloaded bytes differ";
    ::unlink(up.c_str());
    ::unlink(down.c_str());
  }
}

// Each node fetches the organisation data files after the organisation list;
// the center's answers end up in the node's store, in both forms.
TEST_F(ToolsTest, NodesStoreTheOrganisationFilesTheCenterServes) {
  const std::string org = "Example";
  const std::string dir = GuidToText(GuidFromMd5(org.data(), org.size()));
  for (const auto& node : nodes_) {
    for (const char* file : {"staff_0.json", "staff_0.dat", "member_0.json"}) {
      SCOPED_TRACE(node->host() + " " + file);
      const std::string path = node->data_dir() + "org/" + dir + "/" + file;
      EXPECT_TRUE(WaitUntil([&] { return !ReadWholeFile(path).empty(); }, kRunWait));
    }
    const std::string staff = ReadWholeFile(node->data_dir() + "org/" + dir + "/staff_0.json");
    EXPECT_NE(staff.find("\"account\":\"alice\""), std::string::npos) << staff;
    EXPECT_NE(staff.find("\"uid\":10002"), std::string::npos) << staff;
  }
}

TEST_F(ToolsTest, FailuresEndWithAClearMessageAndNonZeroStatus) {
  struct Case {
    const char* name;
    std::string account, password;
    std::vector<std::string> command;
    std::string error;  // expected on standard error
    bool logs_in;       // the failure comes after a successful login
  };
  const Case cases[] = {
      {"wrong password", "alice", "not-her-password", {"login"},
       "login refused: wrong account or password", false},
      {"unknown account", "mallory", "alice-pw", {"login"},
       "login refused: wrong account or password", false},
      {"receiver not online", "alice", "alice-pw", {"send", std::to_string(kCarol), "hi"},
       "user " + std::to_string(kCarol) + " is not online", true},
      {"receiver not a number", "alice", "alice-pw", {"send", "bob", "hi"}, "usage:", false},
      {"file nobody stored", "bob", "bob-pw",
       {"download", nodes_[0]->node_gid() + ":00000000000000000000000000000000", TempPath("x")},
       "is not available", true},
      {"administrator with a wrong password", "root", "alice-pw", {"admin-login"},
       "administrator login refused: wrong account or password", false},
      {"user account as administrator", "alice", "alice-pw", {"admin-login"},
       "administrator login refused", false},
      {"file that cannot be read", "alice", "alice-pw", {"upload", TempPath("missing")},
       "cannot read the file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Cli(0, c.account, c.password, c.command);
    ASSERT_TRUE(p);
    EXPECT_NE(RunToEnd(*p), 0) << p->Out();
    EXPECT_NE(p->Err().find(c.error), std::string::npos) << p->Err();
    EXPECT_EQ(p->Out().find("logged in") != std::string::npos, c.logs_in) << p->Out();
  }
}

TEST_F(ToolsTest, AdministratorLogsInOnEitherNode) {
  for (size_t node : {0, 1}) {
    SCOPED_TRACE("node " + std::to_string(node));
    auto p = Cli(node, "root", "root-pw", {"admin-login"});
    ASSERT_TRUE(p);
    EXPECT_EQ(RunToEnd(*p), 0) << p->Err();
    EXPECT_NE(p->Out().find("administrator logged in as id 4294967000"), std::string::npos)
        << p->Out();
  }
}

// The online port is no way around the password: an online login without
// the ticket of an account login is refused, also for a user who is online
// elsewhere.
TEST_F(ToolsTest, OnlineLoginWithoutTicketIsRefused) {
  auto bob = Cli(1, "bob", "bob-pw", {"listen", "--seconds", "20"});
  ASSERT_TRUE(bob);
  ASSERT_TRUE(bob->WaitForOutput("listening", kRunWait)) << bob->Err();
  for (uint32_t uid : {kAlice, kBob}) {
    SCOPED_TRACE("user " + std::to_string(uid));
    auto intruder = PcClient::Connect(nodes_[0]->host(), kOnlinePort, uid);
    ASSERT_TRUE(intruder);
    ASSERT_TRUE(intruder->SendOnlineLogin());
    auto frame = intruder->ExpectCmd(kCmdLogin, kRunWait);
    ASSERT_TRUE(frame) << "no answer to the online login";
    PcsPkg_Online_LoginR answer;
    ASSERT_TRUE(DecodeFrame(*frame, answer));
    EXPECT_EQ(answer.result, kDevRefused);
  }
  // Bob's real session was not disturbed.
  EXPECT_TRUE(bob->Running()) << bob->Err();
  bob->Signal(SIGTERM);
  EXPECT_EQ(RunToEnd(*bob), 0);
}

TEST_F(ToolsTest, PasswordNeverOnTheCommandLine) {
  std::string error;
  auto p = ToolProcess::Start(Tool("imnode-cli"),
                              {"--host", nodes_[0]->host(), "--account", "alice", "login"},
                              {"IMNODE_PASSWORD="}, &error);
  ASSERT_TRUE(p) << error;
  // An empty variable is a password like any other: refused, not crashed.
  EXPECT_EQ(RunToEnd(*p), 1);
  auto q = ToolProcess::Start(Tool("imnode-cli"),
                              {"--host", nodes_[0]->host(), "--account", "alice", "--password",
                               "alice-pw", "login"},
                              {}, &error);
  ASSERT_TRUE(q) << error;
  EXPECT_EQ(RunToEnd(*q), 2) << "a password option must not exist";
}

TEST_F(ToolsTest, UdpQueryNamesTheOnlinePort) {
  std::string error;
  auto p = ToolProcess::Start(Tool("imnode-cli"),
                              {"--host", nodes_[1]->host(), "--login-port",
                               std::to_string(kLoginPort), "query-udp"},
                              {}, &error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(RunToEnd(*p), 0) << p->Err();
  EXPECT_NE(p->Out().find("port " + std::to_string(kOnlinePort) + ", udp port " +
                          std::to_string(kLoginPort)),
            std::string::npos)
      << p->Out();
}

// The center refuses a directory that would make it decide logins wrongly,
// and says what is wrong.
TEST(DevDirectoryTest, RefusesInconsistentDirectories) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // part of the reason
  };
  const Case cases[] = {
      {"not an object", "[]", "not a JSON object"},
      {"user id below the user range", R"({"users":[{"id":9999,"account":"a","password":"p"}]})",
       "is not a user id"},
      {"user id as text", R"({"users":[{"id":"10001","account":"a","password":"p"}]})",
       "is not a user id"},
      {"administrator id in the user range",
       R"({"admins":[{"id":10001,"account":"root","password":"p"}]})",
       "is not an administrator id"},
      {"account twice",
       R"({"users":[{"id":10001,"account":"a","password":"p"},{"id":10002,"account":"a","password":"q"}]})",
       "appears twice"},
      {"user account reused by an administrator",
       R"({"users":[{"id":10001,"account":"a","password":"p"}],"admins":[{"id":4294967000,"account":"a","password":"p"}]})",
       "appears twice"},
      {"no password", R"({"users":[{"id":10001,"account":"a"}]})", "\"password\""},
      {"member not in the directory",
       R"({"users":[{"id":10001,"account":"a","password":"p"}],"orgs":[{"name":"O","members":[10002]}]})",
       "is not a user of the directory"},
      {"organisation identifier malformed",
       R"({"orgs":[{"name":"O","guid":"xyz","members":[]}]})", "32 hexadecimal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value doc;
    ASSERT_TRUE(Json::Reader().parse(c.json, doc));
    Directory dir;
    std::string error;
    EXPECT_FALSE(dir.Load(doc, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(DevDirectoryTest, ChecksPasswordsByDigestOnly) {
  Json::Value doc;
  ASSERT_TRUE(Json::Reader().parse(kDirectory, doc));
  Directory dir;
  std::string error;
  ASSERT_TRUE(dir.Load(doc, &error)) << error;
  const Sha256Digest right = PasswordDigest("alice-pw");
  const Sha256Digest wrong = PasswordDigest("alice-pw ");
  ASSERT_NE(dir.CheckUser("alice", right.data()), nullptr);
  EXPECT_EQ(dir.CheckUser("alice", right.data())->id, kAlice);
  EXPECT_EQ(dir.CheckUser("alice", wrong.data()), nullptr);
  EXPECT_EQ(dir.CheckUser("Alice", right.data()), nullptr);
  // Administrators and users are separate: neither logs in as the other.
  EXPECT_EQ(dir.CheckAdmin("alice", right.data()), nullptr);
  const Sha256Digest root = PasswordDigest("root-pw");
  EXPECT_EQ(dir.CheckUser("root", root.data()), nullptr);
  ASSERT_NE(dir.CheckAdmin("root", root.data()), nullptr);
}

}  // namespace
}  // namespace testsupport
