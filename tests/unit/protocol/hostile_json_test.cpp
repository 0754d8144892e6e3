// JSON that peers send on purpose to break the reader: texts nested far
// beyond any real document in every place the protocol reads JSON from
// outside, and members of the wrong type or out of range for every key of
// every kind with a JSON form. None may throw; a deep text is refused (a
// mobile frame rejected, a record's read failed) or reads as defaults.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kind_test_util.h"
#include "oxlib/fs.h"
#include "oxlib/keys.h"
#include "protocol/json_form.h"
#include "protocol/mobile_pack.h"
#include "protocol/pkg_admin.h"
#include "protocol/pkg_config.h"
#include "protocol/pkg_directory.h"
#include "protocol/pkg_friend.h"
#include "protocol/pkg_msg.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_session_records.h"
#include "protocol/pkg_trans.h"

namespace {

using kindtest::Bytes;

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

struct HostileText {
  const char* name;
  std::string text;
};

const std::vector<HostileText>& DeepTexts() {
  static const std::vector<HostileText> texts = {
      {"4000 opening brackets", Repeat("[", 4000)},
      {"2000 nested objects", Repeat(R"({"a":)", 2000) + "1" + Repeat("}", 2000)},
      {"deep array inside a trailer object",
       R"({"t":{"wnd":1,"msg":2,"recver":)" + Repeat("[", 3000) + Repeat("]", 3000) + "}}"},
      {"one level past the limit", Repeat("[", kMaxJsonDepth) + "1" + Repeat("]", kMaxJsonDepth)},
  };
  return texts;
}

// A mobile frame (not encrypted) of the given body and trailer texts.
Bytes MobileFrame(const std::string& body, const std::string& tail) {
  MobilePack pack;
  pack.h.cmd = 9;
  pack.h.r = 1100;
  pack.h.s = 10001;
  pack.body = body;
  pack.tail = tail;
  Bytes out(kMaxSendFrame);
  const int n = pack.Emit(out.data(), static_cast<int>(out.size()), false);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Reads a mobile frame into `p`; the result of MobilePack::Read.
int ReadMobile(PPkg& p, const Bytes& frame) {
  MobilePack reader;
  return reader.Read(p, frame.data(), static_cast<int>(frame.size()), false);
}

// One place that reads JSON from outside: `read` takes the text and tells
// whether the reader took its content (false: refused or read as defaults).
struct Reader {
  const char* name;
  std::string valid;  // a text whose content the reader takes
  std::function<bool(const std::string&)> read;
};

std::vector<Reader> Readers() {
  return {
      {"mobile trailer", R"({"t":{"wnd":0,"recver":";5;"}})",
       [](const std::string& text) {
         PPkg_Logoff p;
         const Bytes f = MobileFrame(R"({"h_cmd":9})", text);
         const int n = ReadMobile(p, f);
         EXPECT_EQ(n == kMobileBadText, p.IsRejected());
         return n > 0 && p.t.recver == std::vector<uint32_t>{5};
       }},
      {"mobile body", R"({"h_cmd":9,"uid":10002})",
       [](const std::string& text) {
         PPkg_Logoff p;
         const Bytes f = MobileFrame(text, "null");
         const int n = ReadMobile(p, f);
         EXPECT_EQ(n == kMobileBadText, p.IsRejected());
         return n > 0 && p.uid == 10002u;
       }},
      {"synchronisation body", R"({"u1":7})",
       [](const std::string& text) {
         // The body is the text, zero-padded and encrypted with the packet key.
         std::string sealed = text;
         sealed.resize((sealed.size() + 31) / 16 * 16, '\0');
         AesEncrypt(DefaultProtocolKeys().packet_key, reinterpret_cast<uint8_t*>(sealed.data()), sealed.size(),
                    sealed.size());
         PcsPkg_SyncCommon p;
         p.h.ver = 1;
         const int n = p.UnpackBody(reinterpret_cast<const uint8_t*>(sealed.data()),
                                    static_cast<int>(sealed.size()));
         return n > 0 && p.u1 == 7u;
       }},
      {"user card text", R"({"acc":"bob"})",
       [](const std::string& text) {
         Bytes buf(text.size() + 64);
         PkgCursor w(buf.data(), static_cast<int>(buf.size()));
         w.PutU8(1).PutU32(10002).PutU8(0).PutU32(0).PutU32(0).PutU32(0).PutStr(text).PutStr("");
         PkgUserFull user;
         PkgCursor r(buf.data(), w.result());
         user.Read(r, ~0ull);
         return r.ok() && user.card.acc == "bob";
       }},
      {"system message text", R"({"type":3})",
       [](const std::string& text) {
         PPkg_SysMsg p;
         p.text = text;
         p.AfterUnpack();
         return p.type == 3u;
       }},
      {"friend record text", R"({"ask_uid":10002})",
       [](const std::string& text) {
         Json::Value obj;
         return PkgFriendTextToObject(text, obj) && obj.isMember("ask_uid");
       }},
  };
}

TEST(HostileJson, DeepTextsAreRefusedWhereverTheProtocolReadsJson) {
  for (const Reader& reader : Readers()) {
    SCOPED_TRACE(reader.name);
    EXPECT_TRUE(reader.read(reader.valid)) << "the reader does not reach the text";
    for (const HostileText& hostile : DeepTexts()) {
      EXPECT_FALSE(reader.read(hostile.text)) << hostile.name;
    }
  }
}

TEST(HostileJson, DeepMobileTextsRejectTheFrame) {
  for (const HostileText& hostile : DeepTexts()) {
    SCOPED_TRACE(hostile.name);
    for (bool in_body : {true, false}) {
      PPkg_Logoff p;
      const Bytes f = in_body ? MobileFrame(hostile.text, "null") : MobileFrame("{}", hostile.text);
      EXPECT_EQ(ReadMobile(p, f), kMobileBadText) << (in_body ? "body" : "trailer");
      EXPECT_TRUE(p.IsRejected());
    }
  }
}

// Every kind with a JSON form, empty, so that its writer lists every key.
std::vector<std::unique_ptr<PPkg>> KindsWithAJsonForm() {
  std::vector<std::unique_ptr<PPkg>> kinds;
  kinds.push_back(std::make_unique<PcsPkg_Online_ConnectMe>());
  kinds.push_back(std::make_unique<PcsPkg_TransFile>());
  kinds.push_back(std::make_unique<PcsPkg_TransData>());
  kinds.push_back(std::make_unique<PcsPkg_TransRemove>());
  kinds.push_back(std::make_unique<PPkg_Logoff>());
  auto login_r = std::make_unique<PcsPkg_Online_LoginR>();
  login_r->cfg.emplace_back();
  kinds.push_back(std::move(login_r));
  auto msg = std::make_unique<PPkg_Msg>();
  msg->SetContent(MsgText{});
  kinds.push_back(std::move(msg));
  kinds.push_back(std::make_unique<PPkg_MsgR>());
  kinds.push_back(std::make_unique<PPkg_MsgWeb>());
  kinds.push_back(std::make_unique<PPkg_MsgWebR>());
  kinds.push_back(std::make_unique<PPkg_SysMsg>());
  kinds.push_back(std::make_unique<PcsPkg_Admin_Login>());
  kinds.push_back(std::make_unique<PcsPkg_Admin_LoginR>());
  kinds.push_back(std::make_unique<PcsPkg_Admin_OAUserList>());
  kinds.push_back(std::make_unique<PcsPkg_Admin_OADeptList>());
  kinds.push_back(std::make_unique<PcsPkg_Admin_OAStaffList>());
  kinds.push_back(std::make_unique<PcsPkg_AdminWeb_Online>());
  kinds.push_back(std::make_unique<PcsPkg_AdminWeb_Pwd>());
  kinds.push_back(std::make_unique<PcsPkg_AdminWeb_Uc>());
  kinds.push_back(std::make_unique<PcsPkg_AdminWeb_Group>());
  kinds.push_back(std::make_unique<PcsPkg_AdminWeb_Msg>());
  kinds.push_back(std::make_unique<PcsPkg_AdminWeb_SysMsg>());
  kinds.push_back(std::make_unique<PcsPkg_AdminWeb_List_Online>());
  kinds.push_back(std::make_unique<PcsPkg_AdminWeb_List_Uc>());
  kinds.push_back(std::make_unique<PcsPkg_AdminWeb_List_Group>());
  kinds.push_back(std::make_unique<PcsPkg_AdminWeb_List_SysMsg>());
  kinds.push_back(std::make_unique<PcsPkg_AdminWeb_Reg>());
  kinds.push_back(std::make_unique<PcsPkg_Online_Friend>());
  return kinds;
}

// Replaces every scalar (and empty list or object) inside `obj` with `value`.
void ReplaceMembers(Json::Value& obj, const Json::Value& value) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    Json::Value& member = *it;
    if ((member.isObject() || member.isArray()) && !member.empty()) {
      ReplaceMembers(member, value);
    } else {
      member = value;
    }
  }
}

TEST(HostileJson, WrongTypedAndOutOfRangeMembersReadWithoutThrowing) {
  // As texts, so that the reader's own number conversion sees them.
  const char* values[] = {"-1",    "1e300",  "-1e300", "18446744073709551616", "4294967296",
                          "1.5e19", "0.5",   "true",   "null",                 "\"-5\"",
                          "\"x\"",  "[1,[2]]", R"({"x":{"y":[]}})", R"("\u0000")"};
  for (const char* value_text : values) {
    Json::Value value;
    ASSERT_TRUE(PkgJsonFromText(value_text, value)) << value_text;
    for (const auto& kind : KindsWithAJsonForm()) {
      SCOPED_TRACE(std::string(typeid(*kind).name()) + " with every member " + value_text);
      Json::Value obj(Json::objectValue);
      ASSERT_TRUE(PkgToJson(*kind, obj));
      obj["t"] = Json::Value(Json::objectValue);
      obj["t"]["wnd"] = 1;
      obj["t"]["msg"] = 1;
      obj["t"]["recver"] = "";
      ReplaceMembers(obj, value);
      std::string text;
      ASSERT_TRUE(PkgJsonToText(obj, text));

      Json::Value parsed;
      ASSERT_TRUE(PkgJsonFromText(text, parsed));
      EXPECT_TRUE(PkgFromJson(*kind, parsed));
      // The same document as a mobile body, and its "t" member as the trailer.
      Json::Value tail(Json::objectValue);
      tail["t"] = parsed["t"];
      std::string tail_text;
      ASSERT_TRUE(PkgJsonToText(tail, tail_text));
      const Bytes f = MobileFrame(text, tail_text);
      ASSERT_FALSE(f.empty());
      EXPECT_EQ(ReadMobile(*kind, f), static_cast<int>(f.size()));
      EXPECT_FALSE(kind->IsRejected());
    }
  }
}

}  // namespace
