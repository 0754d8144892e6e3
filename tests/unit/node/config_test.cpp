// Configuration document: reading rules, key overrides and the create output.
#include "node/settings/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oxlib/digest.h"
#include "oxlib/fs.h"
#include "oxlib/keys.h"
#include "oxlib/text.h"

namespace {

namespace fs = std::filesystem;

// Uses EXPECT, not ASSERT, so a text that fails to parse records a failure and a null document is
// returned.
Json::Value Parse(const std::string& text) {
  Json::Value doc;
  EXPECT_TRUE(JsonFromString(doc, text)) << text;
  return doc;
}

// Each test gets its own fresh temporary directory, which serves as the program directory for path
// setup.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, which is why the string's writable buffer is passed.
    std::string pattern = ::testing::TempDir() + "nodecfg_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
    // Widened byte by byte, one wide character per byte.
    ASSERT_TRUE(g_.InitPathsAt(std::wstring(dir_.begin(), dir_.end())));
  }
  void TearDown() override { fs::remove_all(dir_); }
  // g_ and keys_ persist across Apply calls within one test, so a test can check what a later
  // document resets.
  bool Apply(const std::string& text) { return ApplyConfig(Parse(text), g_, keys_, error_); }

  std::string dir_;
  GlobalData g_;
  // Keys start at the defaults, which is what key overrides replace.
  ProtocolKeys keys_ = DefaultProtocolKeys();
  std::string error_;
};

struct AddressCase {
  const char* json;
  OxAddr expected;
};

TEST_F(ConfigTest, ListenIpIsHostOrderNumberOrDottedText) {
  const AddressCase cases[] = {
      {R"({"listen_ip": 2130706433})", AddrFromIPv4(0x7F000001)},
      {R"({"listen_ip": 3232235777})", AddrFromIPv4(0xC0A80101)},
      {R"({"listen_ip": "127.0.0.1"})", AddrFromIPv4(0x7F000001)},
      {R"({"listen_ip": "10.0.0.5"})", AddrFromIPv4(0x0A000005)},
      {R"({"listen_ip": "0.0.0.0"})", OxAddr{}},
      {R"({"listen_ip": 0})", OxAddr{}},
      {R"({})", OxAddr{}},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_TRUE(Apply(c.json)) << error_;
    EXPECT_EQ(g_.listen_addr, c.expected);
  }
  ASSERT_TRUE(Apply(R"({"listen_ip": 2130706433})"));
  EXPECT_EQ(AddrToText(g_.listen_addr), "127.0.0.1");
  // ListenIpNumber turns the address back into that host-order number, with the empty address
  // giving 0.
  EXPECT_EQ(ListenIpNumber(g_.listen_addr), 2130706433u);
  EXPECT_EQ(ListenIpNumber(OxAddr{}), 0u);
}

// Every value of the wrong type or out of range is refused with one line
// naming its key; a secret's value is never quoted.
TEST_F(ConfigTest, WrongValuesAreErrorsNamingTheKey) {
  // Each message has the form "key": expected <what>, got <value as written>. Secrets such as
  // center_pwd and the keys are described only by type or byte length. In the last case the long
  // language text is valid, so the only error is the one for bits.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"listen_ip": "10.0.0.x"})",
       R"("listen_ip": expected a number or an IPv4 address text, got "10.0.0.x")"},
      {R"({"listen_ip": -1})", R"("listen_ip": expected a number or an IPv4 address text, got -1)"},
      {R"({"listen_ip": 4294967296})",
       R"("listen_ip": expected a number or an IPv4 address text, got 4294967296)"},
      {R"({"listen_ip": "::1"})", R"("listen_ip": expected a number or an IPv4 address text, got "::1")"},
      {R"({"port_tcp_login": "5055"})",
       R"("port_tcp_login": expected a port number from 0 to 65535, got "5055")"},
      {R"({"port_tcp_node": 70001})",
       R"("port_tcp_node": expected a port number from 0 to 65535, got 70001)"},
      {R"({"port_tcp_admin": -3})", R"("port_tcp_admin": expected a port number from 0 to 65535, got -3)"},
      {R"({"port_tcp_login": 6001.9})",
       R"("port_tcp_login": expected a port number from 0 to 65535, got 6001.9)"},
      {R"({"port_tcp_mobile": null})",
       R"("port_tcp_mobile": expected a port number from 0 to 65535, got null)"},
      {R"({"debug": "true"})", R"("debug": expected true or false, got "true")"},
      {R"({"vms": [1]})", R"("vms": expected true or false, got [1])"},
      {R"({"cfg_created": "today"})", R"("cfg_created": expected a number, got "today")"},
      {R"({"path_data": 7})", R"("path_data": expected a text, got 7)"},
      {R"({"node_gid": {}})", R"("node_gid": expected a text, got {})"},
      {R"({"center_pwd": 580397})", R"("center_pwd": expected a text, got a number)"},
      {R"({"packet_key": "00112233445566778899aabbccddeef"})",
       R"("packet_key": expected 32 hexadecimal characters, got a text of 31 bytes)"},
      {R"({"mobile_key": 12})", R"("mobile_key": expected 32 hexadecimal characters, got a number)"},
      {R"({"pair_key": "short"})", R"("pair_key": expected 8 printable characters, got a text of 5 bytes)"},
      {R"({"metrics_addr": "127.0.0.1"})",
       R"("metrics_addr": expected "HOST:PORT" (a numeric IPv4 or bracketed IPv6 address, port 1 to 65535), got "127.0.0.1")"},
      {R"({"log_keep_days": -1})",
       R"("log_keep_days": expected a whole number of days from 0 to 36500, got -1)"},
      {R"({"log_keep_days": "30"})",
       R"("log_keep_days": expected a whole number of days from 0 to 36500, got "30")"},
      {R"({"language": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bits": [0]})",
       R"("bits": expected a number, got [0])"},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    // Cleared so that a message left from the previous case cannot match.
    error_.clear();
    EXPECT_FALSE(Apply(json));
    // The whole error text must be exactly the one line for that key.
    EXPECT_EQ(error_, message);
  }
  // Long values are cut in the message.
  const ConfigReport report = CheckConfigDoc(Parse(R"({"port_tcp_api": ")" + std::string(200, 'x') + "\"}"));
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0],
            "\"port_tcp_api\": expected a port number from 0 to 65535, got \"" + std::string(59, 'x') + "...");
}

TEST_F(ConfigTest, EveryProblemIsReportedOnItsOwnLine) {
  const ConfigReport report = CheckConfigDoc(
      Parse(R"({"listen_ip": "x", "port_tcp_Login": 6000, "port_tcp_node": "a", "center_pwd": "ok"})"));
  const std::vector<std::string> errors = {
      R"("listen_ip": expected a number or an IPv4 address text, got "x")",
      R"("port_tcp_node": expected a port number from 0 to 65535, got "a")",
  };
  EXPECT_EQ(report.errors, errors);
  const std::vector<std::string> warnings = {
      R"(warning: unknown key "port_tcp_Login" ignored (did you mean "port_tcp_login"?))"};
  EXPECT_EQ(report.warnings, warnings);
}

TEST_F(ConfigTest, UnknownKeysWarnWithTheClosestKnownKeyAndStillStart) {
  const std::pair<const char*, const char*> cases[] = {
      {"port_tcp_Login", "port_tcp_login"}, {"listenip", "listen_ip"},   {"centre_pwd", "center_pwd"},
      {"metric_addr", "metrics_addr"},      {"log_keep_day", "log_keep_days"},
      {"packetkey", "packet_key"},          {"api_tokn_sha256", "api_token_sha256"},
  };
  for (const auto& [unknown, closest] : cases) {
    SCOPED_TRACE(unknown);
    // ClosestKnownKey suggests the known key nearest to the misspelling.
    EXPECT_EQ(ClosestKnownKey(unknown), closest);
    const ConfigReport report = CheckConfigDoc(Parse(std::string(R"({")") + unknown + R"(": 1})"));
    EXPECT_TRUE(report.errors.empty());
    ASSERT_EQ(report.warnings.size(), 1u);
    EXPECT_EQ(report.warnings[0], std::string("warning: unknown key \"") + unknown +
                                      "\" ignored (did you mean \"" + closest + "\"?)");
    // An unknown key is only a warning, so applying the document still succeeds.
    EXPECT_TRUE(Apply(std::string(R"({")") + unknown + R"(": 1})")) << error_;
  }
  // A file full of unknown keys costs a bounded number of lines.
  Json::Value many(Json::objectValue);
  for (int i = 0; i < 1000; ++i) many["unknown_" + std::to_string(i)] = i;
  const ConfigReport bounded = CheckConfigDoc(many);
  // 1000 unknown keys give 20 named warnings plus one summary line for the remaining 980.
  ASSERT_EQ(bounded.warnings.size(), 21u);
  EXPECT_EQ(bounded.warnings.back(), "warning: 980 more unknown keys ignored");
  // The keys of the HTTPS API are known here, whatever their value.
  const ConfigReport api = CheckConfigDoc(Parse(
      R"({"api_cert": "/etc/c.pem", "api_key": 1, "api_token_sha256": "ab", "drain_seconds": 5})"));
  EXPECT_TRUE(api.errors.empty());
  EXPECT_TRUE(api.warnings.empty());
}

TEST_F(ConfigTest, LogKeepDaysDefaultsToThirtyAndZeroKeepsAll) {
  ASSERT_TRUE(Apply(R"({})"));
  EXPECT_EQ(g_.log_keep_days, 30u);
  ASSERT_TRUE(Apply(R"({"log_keep_days": 0})"));
  EXPECT_EQ(g_.log_keep_days, 0u);
  ASSERT_TRUE(Apply(R"({"log_keep_days": 36500})"));
  EXPECT_EQ(g_.log_keep_days, 36500u);
  // Accepted log_keep_days values run from 0 to 36500.
  EXPECT_FALSE(Apply(R"({"log_keep_days": 36501})"));
}

TEST_F(ConfigTest, SettingsLinesShowWhatIsInForceWithSecretsMasked) {
  const std::string json =
      R"({"listen_ip": "127.0.0.1", "center_pwd": "s3cret", "packet_key": "00112233445566778899aabbccddeeff",
          "node_gid": "0123456789ABCDEF0123456789ABCDEF", "metrics_addr": "127.0.0.1:9105",
          "api_token_sha256": "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8"})";
  ASSERT_TRUE(Apply(json)) << error_;
  // One "key = value" line per setting, in a fixed order, showing the value in force. Defaults
  // fill keys the document lacks, and path_data falls back to the program directory. Secrets show
  // as eight asterisks, and a key left at its built-in value is marked as such.
  const std::vector<std::string> lines = SettingsLines(Parse(json), g_, keys_);
  const std::vector<std::string> expected = {
      "debug = false",
      "cfg_created = 0",
      "language = ",
      "listen_ip = 127.0.0.1",
      "bits = 0",
      "path_data = " + dir_,
      "port_tcp_admin = 5085",
      "port_tcp_mobile = 0",
      "port_tcp_api = 5086",
      "port_tcp_login = 5055",
      "port_tcp_node = 5065",
      "vms = false",
      "node_gid = 0123456789ABCDEF0123456789ABCDEF",
      "center_pwd = ********",
      "packet_key = ********",
      "mobile_key = ******** (built-in default)",
      "pair_key = ******** (built-in default)",
      "metrics_addr = 127.0.0.1:9105",
      "log_keep_days = 30",
      "api_token_sha256 = ********",
  };
  EXPECT_EQ(lines, expected);
  // No line may contain even a prefix of any secret's text.
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos);
    EXPECT_EQ(line.find("00112233"), std::string::npos);
    EXPECT_EQ(line.find("5e8848"), std::string::npos);
  }
}

struct PortCase {
  const char* json;
  NodePorts expected;
};

// Builds the expected ports; the UDP port always equals the login port.
NodePorts Ports(uint16_t admin, uint16_t mobile, uint16_t api, uint16_t login, uint16_t node) {
  NodePorts p;
  p.admin = admin;
  p.mobile = mobile;
  p.api = api;
  p.login = login;
  p.node = node;
  p.udp = login;
  return p;
}

TEST_F(ConfigTest, PortsFallBackFromZeroExceptMobileAndLoginMovesUdp) {
  // 0 or a missing port means its default, except mobile, where 0 stays 0. A whole-valued decimal
  // such as 6001.0 is accepted, while 6001.9 is refused.
  const PortCase cases[] = {
      {R"({})", Ports(5085, 0, 5086, 5055, 5065)},
      {R"({"port_tcp_node": 0, "port_tcp_mobile": 0})", Ports(5085, 0, 5086, 5055, 5065)},
      {R"({"port_tcp_login": 6000, "port_tcp_mobile": 5058})", Ports(5085, 5058, 5086, 6000, 5065)},
      {R"({"port_tcp_admin": 1, "port_tcp_mobile": 2, "port_tcp_api": 3, "port_tcp_login": 4,
           "port_tcp_node": 5})",
       Ports(1, 2, 3, 4, 5)},
      {R"({"port_tcp_node": 65535, "port_tcp_login": 6001.0})", Ports(5085, 0, 5086, 6001, 65535)},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_TRUE(Apply(c.json)) << error_;
    EXPECT_EQ(g_.ports.admin, c.expected.admin);
    EXPECT_EQ(g_.ports.mobile, c.expected.mobile);
    EXPECT_EQ(g_.ports.api, c.expected.api);
    EXPECT_EQ(g_.ports.login, c.expected.login);
    EXPECT_EQ(g_.ports.node, c.expected.node);
    EXPECT_EQ(g_.ports.udp, c.expected.login);
    // The online and relay ports are fixed constants, whatever the document says.
    EXPECT_EQ(g_.ports.online, kPortOnline);
    EXPECT_EQ(g_.ports.relay, kPortRelay);
  }
}

struct SwitchCase {
  const char* json;
  bool debug;
  bool vms;
};

TEST_F(ConfigTest, SwitchesTakeTrueOrNonZeroNumbersOnly) {
  const SwitchCase cases[] = {
      {R"({"debug": true, "vms": true})", true, true},
      {R"({"debug": 2, "vms": 1})", true, true},
      {R"({"debug": 0, "vms": false})", false, false},
      {R"({})", false, false},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_TRUE(Apply(c.json)) << error_;
    EXPECT_EQ(g_.debug, c.debug);
    EXPECT_EQ(g_.vms, c.vms);
  }
}

TEST_F(ConfigTest, NodeGidNeedsExactly32Characters) {
  const std::string gid32 = "0123456789ABCDEF0123456789ABCDEF";
  ASSERT_TRUE(Apply(R"({"node_gid": ")" + gid32 + R"("})"));
  EXPECT_EQ(GuidToText(g_.node_gid), gid32);
  // A gid of the wrong length, including the empty one, is not an error: Apply succeeds and the
  // gid is left empty.
  for (const std::string& bad : {gid32.substr(0, 31), gid32 + "0", std::string()}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(Apply(R"({"node_gid": ")" + bad + R"("})"));
    EXPECT_TRUE(GuidIsEmpty(g_.node_gid));
  }
}

TEST_F(ConfigTest, CenterPasswordKeptWithItsDigestAndOtherFieldsRead) {
  // bits is signed, so -2 is kept as it is.
  ASSERT_TRUE(Apply(R"({"center_pwd": "s3cret", "cfg_created": 1700000000, "language": "de",
                        "bits": -2})"));
  EXPECT_EQ(g_.center_pwd, "s3cret");
  const Sha256Digest digest = Sha256(std::string_view("s3cret"));
  // The digest is kept as a string of the raw 32 digest bytes.
  EXPECT_EQ(g_.center_pwd_digest, std::string(digest.begin(), digest.end()));
  EXPECT_EQ(g_.cfg_created, 1700000000u);
  EXPECT_EQ(g_.language, L"de");
  EXPECT_EQ(g_.bits, -2);
}

// For an accepted case error_mentions is the empty text.
struct KeyCase {
  const char* json;
  bool accepted;
  const char* error_mentions;
};

TEST_F(ConfigTest, KeyOverridesAreOptionalButMustBeWellFormed) {
  const KeyCase cases[] = {
      {R"({})", true, ""},
      {R"({"packet_key": "00112233445566778899aabbccddeeff"})", true, ""},
      {R"({"mobile_key": "00112233445566778899AABBCCDDEEFF", "pair_key": "abcdefgh"})", true, ""},
      {R"({"packet_key": "00112233445566778899aabbccddeef"})", false, "packet_key"},
      {R"({"packet_key": "zz112233445566778899aabbccddeeff"})", false, "packet_key"},
      {R"({"mobile_key": 12})", false, "mobile_key"},
      {R"({"pair_key": "short"})", false, "pair_key"},
      {R"({"pair_key": null})", false, "pair_key"},
      {R"({"metrics_addr": ""})", true, ""},
      {R"({"metrics_addr": "127.0.0.1:9105"})", true, ""},
      {R"({"metrics_addr": "127.0.0.1"})", false, "metrics_addr"},
      {R"({"metrics_addr": 9105})", false, "metrics_addr"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.json);
    error_.clear();
    EXPECT_EQ(Apply(c.json), c.accepted);
    // find("") returns 0, so for accepted cases this check always passes.
    EXPECT_NE(error_.find(c.error_mentions), std::string::npos) << error_;
    std::string check_error;
    // CheckConfig must reach the same verdict as applying the document.
    EXPECT_EQ(CheckConfig(Parse(c.json), check_error), c.accepted);
  }
}

TEST_F(ConfigTest, KeyOverridesReplaceTheProtocolKeys) {
  ASSERT_TRUE(Apply(R"({"packet_key": "00112233445566778899aabbccddeeff", "pair_key": "abcdefgh"})"));
  // The hex text decodes in order: the first pair gives byte 0 and the last pair gives byte 15.
  EXPECT_EQ(keys_.packet_key[0], 0x00);
  EXPECT_EQ(keys_.packet_key[15], 0xff);
  EXPECT_EQ(keys_.pair_key, "abcdefgh");
  EXPECT_EQ(keys_.mobile_key, DefaultProtocolKeys().mobile_key);
  // Applying a document without overrides puts the keys back to their defaults.
  ASSERT_TRUE(Apply(R"({})"));
  EXPECT_EQ(keys_.packet_key, DefaultProtocolKeys().packet_key);
}

TEST_F(ConfigTest, MetricsAddressIsKeptAsWrittenAndOffWhenMissing) {
  ASSERT_TRUE(Apply(R"({"metrics_addr": "127.0.0.1:9105"})")) << error_;
  EXPECT_EQ(g_.metrics_addr, "127.0.0.1:9105");
  ASSERT_TRUE(Apply(R"({})")) << error_;
  EXPECT_EQ(g_.metrics_addr, "");
}

struct UnsafeCase {
  std::string json;
  std::vector<std::string> names;
};

TEST_F(ConfigTest, UnsafeDefaultsNameEverySettingStillAtItsPublicValue) {
  const std::string kOwnKeys =
      R"("packet_key": "00112233445566778899aabbccddeeff", "mobile_key": )"
      R"("ffeeddccbbaa99887766554433221100", "pair_key": "abcdefgh")";
  // Names come in the order center_pwd, packet_key, mobile_key, pair_key. kOwnKeys gives all three
  // keys values other than the built-in ones.
  const UnsafeCase cases[] = {
      {R"({"center_pwd": "580397"})", {"center_pwd", "packet_key", "mobile_key", "pair_key"}},
      {R"({"center_pwd": "s3cret", )" + kOwnKeys + "}", {}},
      {R"({"center_pwd": "580397", )" + kOwnKeys + "}", {"center_pwd"}},
      // A key written out with the shared value is still the shared key.
      {R"({"center_pwd": "s3cret", "packet_key": "3a91c4e25f0b7d6813a4f2c95e07b81d"})",
       {"packet_key", "mobile_key", "pair_key"}},
  };
  for (const UnsafeCase& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_TRUE(Apply(c.json)) << error_;
    EXPECT_EQ(UnsafeDefaults(g_, keys_), c.names);
  }
}

TEST_F(ConfigTest, PathDataMovesTheDataRootAndRelativeNamesStayUnderProgramDir) {
  fs::create_directory(dir_ + "other");
  fs::create_directory(dir_ + "rel");
  // An absolute path_data is used as given, and its subdirectories are created in it.
  ASSERT_TRUE(Apply(R"({"path_data": ")" + dir_ + R"(other/"})")) << error_;
  EXPECT_EQ(g_.data_root, std::wstring(dir_.begin(), dir_.end()) + L"other/");
  EXPECT_TRUE(fs::is_directory(dir_ + "other/sharefile/0"));

  // A relative path_data resolves under the program directory.
  ASSERT_TRUE(Apply(R"({"path_data": "rel/"})")) << error_;
  EXPECT_EQ(g_.data_root, std::wstring(dir_.begin(), dir_.end()) + L"rel/");
  EXPECT_TRUE(fs::is_directory(dir_ + "rel/log"));

  std::ofstream(dir_ + "plainfile") << "x";
  for (const char* unusable : {"plainfile/", "missing/"}) {
    SCOPED_TRACE(unusable);
    error_.clear();
    // A path that is a plain file or does not exist is refused, with path_data named in the error.
    EXPECT_FALSE(Apply(R"({"path_data": ")" + dir_ + unusable + R"("})"));
    EXPECT_NE(error_.find("path_data"), std::string::npos);
  }
}

TEST_F(ConfigTest, WrittenDefaultsReadBackAsDefaults) {
  MakeDefaultConfig(g_);
  EXPECT_EQ(AddrToText(g_.listen_addr), "0.0.0.0");
  const Json::Value doc = ConfigToJson(g_);
  for (const char* key : {"debug", "cfg_created", "language", "listen_ip", "bits", "path_data",
                          "port_tcp_admin", "port_tcp_mobile", "port_tcp_api", "port_tcp_login",
                          "port_tcp_node", "vms", "node_gid", "center_pwd"}) {
    EXPECT_TRUE(doc.isMember(key)) << key;
  }
  // The created document holds exactly these 14 keys, with listen_ip stored as the number 0.
  EXPECT_EQ(doc.size(), 14u) << "create writes no key overrides";
  EXPECT_EQ(doc["listen_ip"], Json::Value(0u)) << "the number form is the stored form";
  EXPECT_EQ(doc["center_pwd"].asString(), kDefaultCenterPassword);

  GlobalData loaded;
  ASSERT_TRUE(loaded.InitPathsAt(std::wstring(dir_.begin(), dir_.end())));
  // Reading the written defaults back reproduces the ports, gid, password digest and creation
  // time.
  ASSERT_TRUE(ApplyConfig(doc, loaded, keys_, error_)) << error_;
  EXPECT_EQ(loaded.listen_addr, OxAddr{});
  EXPECT_EQ(loaded.ports.node, kDefaultPortNode);
  EXPECT_EQ(loaded.ports.mobile, kDefaultPortMobile);
  EXPECT_EQ(loaded.node_gid, g_.node_gid);
  EXPECT_EQ(loaded.center_pwd_digest, g_.center_pwd_digest);
  EXPECT_EQ(loaded.cfg_created, g_.cfg_created);
}

TEST_F(ConfigTest, CreateSummaryIsTenLinesWithTheDoubleColonLabels) {
  MakeDefaultConfig(g_);
  const auto lines = CreateSummary(L"/opt/node/config.json", g_);
  // The center port and the other-node port both show the node port. The "::" in the last two
  // labels is part of the expected text.
  const std::vector<std::string> expected = {
      "Config path:/opt/node/config.json",
      "Center guid:" + GuidToText(g_.node_gid),
      "Center connect password:580397",
      "listing ip:0.0.0.0",
      "\t center connect port:5065",
      "\t other node connect port:5065",
      "\t pc client connect port:5055",
      "\t mobile client connect port:5058",
      "\t admin connect port::5085",
      "\t http api port::5086",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(GuidToText(g_.node_gid).size(), 32u);
}

TEST_F(ConfigTest, ShippedExampleConfigurationIsAccepted) {
  // IMNODE_TEST_DATA comes from the build; the example file is found relative to it.
  const std::string path = std::string(IMNODE_TEST_DATA) + "/../../packaging/imnode.example.json";
  Json::Value doc;
  ASSERT_TRUE(ReadConfigFile(std::wstring(path.begin(), path.end()), doc)) << path;
  std::string error;
  EXPECT_TRUE(CheckConfig(doc, error)) << error;
  EXPECT_EQ(doc["path_data"].asString(), "/var/lib/imnode/");
  EXPECT_EQ(doc["node_gid"].asString().size(), 32u);
}

TEST_F(ConfigTest, NonObjectDocumentIsRefused) {
  // A document whose top level is not an object is refused with a message.
  EXPECT_FALSE(ApplyConfig(Parse("[1, 2]"), g_, keys_, error_));
  EXPECT_FALSE(error_.empty());
}

// A configuration file nested beyond the reader's limit is a refused file,
// and hostile values in every key are refused with a line per key instead
// of throwing.
TEST_F(ConfigTest, HostileFilesAreRefusedAndHostileValuesAreErrors) {
  const std::string deep = "{\"debug\":" + std::string(4000, '[') + "}";
  std::ofstream(dir_ + "deep.cfg") << deep;
  Json::Value doc;
  EXPECT_FALSE(ReadConfigFile(ToWide(dir_ + "deep.cfg"), doc));

  GlobalData defaults;
  MakeDefaultConfig(defaults);
  // Each hostile value is written into every key except path_data, which keeps its default.
  for (const char* value : {"-1", "4294967296", "1e300", "-1e300", "\"5085x\"", "[1,[2,{}]]",
                            R"({"a":{"b":1}})", "null", "70000.9"}) {
    SCOPED_TRACE(value);
    Json::Value every = ConfigToJson(defaults);
    for (const std::string& key : every.getMemberNames()) {
      if (key != "path_data") every[key] = Parse(value);
    }
    error_.clear();
    // The document must be refused without an exception escaping.
    EXPECT_FALSE(ApplyConfig(every, g_, keys_, error_));
    for (const char* key : {"port_tcp_admin", "port_tcp_mobile", "port_tcp_api", "port_tcp_login",
                            "port_tcp_node", "listen_ip"}) {
      // Each of the five ports and listen_ip gets its own "expected" line, so checking goes on
      // after the first bad key.
      EXPECT_NE(error_.find(std::string("\"") + key + "\": expected"), std::string::npos) << key << error_;
    }
  }
}

}  // namespace
