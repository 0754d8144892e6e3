// Message packets and content markup: message ids, every content record in
// binary and JSON form, hand-checked layouts where a field is conditional,
// summaries, the image bit, the smaller message kinds, and the tag markup
// (writing, attribute reading, ts/path changes, tags to JSON).
#include "protocol/pkg_msg.h"

#include <gtest/gtest.h>

#include <functional>

#include "kind_test_util.h"
#include "oxlib/text.h"
#include "protocol/json_form.h"
#include "protocol/pkg_msg_markup.h"

namespace {

using namespace kindtest;

// Fills every character of the GUID text with one character, so expected texts can be written as
// 32 repeats of it.
OxGuid Guid(char fill) {
  OxGuid g;
  std::memset(g.text, fill, sizeof g.text);
  return g;
}

// ---- message ids ----

TEST(MsgId, CountsWithinASecondAndRestartsInTheNext) {
  // The id keeps the seconds since kMsgIdEpoch in its high 32 bits and a count within that second,
  // starting at 1, in the low bits. Times at or before the epoch give 0.
  MsgIdGenerator gen;
  const int64_t t = kMsgIdEpoch + 1000;
  struct Step {
    int64_t now;
    uint64_t id;
  } const steps[] = {
      {t, 1000ull << 32 | 1},
      {t, 1000ull << 32 | 2},
      {t + 1, 1001ull << 32 | 1},
      {t, 1000ull << 32 | 1},  // a different second restarts the count
      {kMsgIdEpoch, 0},
      {0, 0},
  };
  for (const Step& s : steps) EXPECT_EQ(gen.Next(s.now), s.id) << s.now;

  // MsgIdTime adds the epoch back to the high half. MsgIdLowest gives the smallest id of a second,
  // or 0 for a second before the epoch.
  EXPECT_EQ(MsgIdTime(1000ull << 32 | 77), t);
  EXPECT_EQ(MsgIdLowest(t), 1000ull << 32);
  EXPECT_EQ(MsgIdLowest(kMsgIdEpoch - 5), 0u);
}

// ---- the message and its records ----

void FillMsg(PPkg_Msg& m) {
  m.xid.SetPair(10001, 10002);
  // The seconds part 1000 makes the read send_time kMsgIdEpoch + 1000.
  m.id = 1000ull << 32 | 3;
  m.sync = 9;
  m.guid = Guid('M');
  m.tag = 1;
  m.reply = "r";
  m.f8 = L"w";
}

PPkg_Msg Msg() {
  PPkg_Msg m;
  FillMsg(m);
  return m;
}

// The filled packet gets its record through SetContent. The empty one is a bare PPkg_Msg, so the
// record type must be recovered from the body alone.
template <class C>
KindRow MsgRow(const char* name, std::function<void(C&)> fill) {
  return Row<PPkg_Msg>(name, [fill](PPkg_Msg& m) {
    FillMsg(m);
    C c;
    fill(c);
    m.SetContent(c);
  });
}

// Holds one row per record type. The notice appears twice because a user id or a department
// changes its layout, and the last row sets a type with no record.
std::vector<KindRow> ContentRows() {
  return {
      MsgRow<MsgText>("text",
                      [](MsgText& c) {
                        c.font = "f";
                        c.text = L"a<img id=\"1\">b";
                      }),
      MsgRow<MsgPoke>("poke", [](MsgPoke& c) { c.type = 3, c.text = L"p"; }),
      MsgRow<MsgFile>("file",
                      [](MsgFile& c) {
                        c.keeper = Guid('K');
                        c.name = L"n";
                        c.size = 1ull << 33;
                      }),
      MsgRow<MsgOfflineFile>("offline file", [](MsgOfflineFile& c) { c.name = L"o"; }),
      MsgRow<MsgFolder>("folder", [](MsgFolder& c) { c.name = L"d", c.cnt = 4; }),
      MsgRow<MsgPicture>("picture",
                         [](MsgPicture& c) {
                           c.name = L"p.png";
                           c.type = 2, c.width = 640, c.height = 480, c.size = 5000;
                         }),
      MsgRow<MsgSound>("sound", [](MsgSound& c) { c.codec = "c", c.duration = 12; }),
      MsgRow<MsgVideo>("video", [](MsgVideo& c) { c.width = 1, c.height = 2, c.duration = 3; }),
      MsgRow<MsgRevoke>("revoke", [](MsgRevoke& c) { c.msg_id = 5, c.msg_guid = Guid('R'); }),
      MsgRow<MsgPlain>("plain", [](MsgPlain& c) { c.text = "x"; }),
      MsgRow<MsgTransDone>("transfer finished",
                           [](MsgTransDone& c) { c.sender = 10001, c.tid = Guid('T'); }),
      MsgRow<MsgRef>("reference", [](MsgRef& c) { c.msg_id = 6; }),
      MsgRow<MsgMention>("mention",
                         [](MsgMention& c) { c.content = L"@x", c.at = {10001, 70000}; }),
      MsgRow<MsgOrgNotice>("notice with dept", [](MsgOrgNotice& c) { c.dept = "d"; }),
      MsgRow<MsgOrgNotice>("notice for a user", [](MsgOrgNotice& c) { c.user = 5; }),
      Row<PPkg_Msg>("type without a record",
                    [](PPkg_Msg& m) {
                      FillMsg(m);
                      m.type = 3;
                    }),
  };
}

// Adds the other message kinds to the record rows, so CheckKinds also tests their round trip,
// short bodies and foreign version.
TEST(MsgKinds, EveryRecordRoundTripsAndRefusesShortBodies) {
  std::vector<KindRow> rows = ContentRows();
  rows.push_back(Row<PPkg_MsgR>("MsgR", [](PPkg_MsgR& p) {
    p.result = 1;
    p.xid.SetPair(1, 2);
    p.guid = Guid('G');
    p.f7 = 7;
  }));
  rows.push_back(Row<PPkg_MsgWeb>("MsgWeb", [](PPkg_MsgWeb& p) {
    TextToAddr("10.0.0.1", p.f3);
    p.f5 = Guid('W');
    p.f6 = L"web";
    p.f9 = "s";
  }));
  rows.push_back(Row<PPkg_MsgWebR>("MsgWebR", [](PPkg_MsgWebR& p) { p.f2 = 1, p.f3 = 2; }));
  rows.push_back(Row<PPkg_SysMsg>("SysMsg", [](PPkg_SysMsg& p) { p.title = L"t"; }));
  CheckKinds(rows);
}

TEST(MsgKinds, EveryRecordSurvivesItsJsonForm) {
  for (const KindRow& row : ContentRows()) {
    SCOPED_TRACE(row.name);
    auto in = row.filled();
    Json::Value obj(Json::objectValue);
    ASSERT_TRUE(PkgToJson(*in, obj));
    auto out = row.empty();
    ASSERT_TRUE(PkgFromJson(*out, obj));
    EXPECT_EQ(Frame(*out), Frame(*in));
    // The JSON form has a "content" member for every row except the type-3 row, which has no
    // record.
    EXPECT_EQ(obj.isMember("content"), static_cast<PPkg_Msg&>(*in).type != 3);
  }
}

TEST(MsgKinds, ReadMessageKnowsItsSendTime) {
  PPkg_Msg in = Msg();
  in.SetContent(MsgRef{});
  PPkg_Msg out;
  Reframe(in, out);
  // send_time is derived from the seconds part of the id, not carried as a separate field.
  EXPECT_EQ(out.send_time, kMsgIdEpoch + 1000);
  EXPECT_EQ(out.xid, in.xid);
}

TEST(MsgKinds, ConditionalAndLocalFieldsTravelAsDocumented) {
  // A notice for a user carries no department text.
  PPkg_Msg user = Msg(), dept = Msg();
  // The user form drops the department text. The department form is four bytes longer, holding the
  // two bytes of "dd" and two more.
  user.SetContent(MsgOrgNotice{1, 5, "ignored"});
  dept.SetContent(MsgOrgNotice{1, 0, "dd"});
  const Bytes ub = Body(user), db = Body(dept);
  EXPECT_EQ(ub.size() + 2 + 2, db.size());
  // The user notice ends with a one-byte field and a four-byte user id, high byte first.
  EXPECT_EQ(Bytes(ub.end() - 5, ub.end()), Hex("01 00000005"));

  // Local members of a file record are in the JSON form only.
  PPkg_Msg file = Msg();
  MsgFile f;
  f.path = L"/tmp/x";
  f.ts = 7;
  file.SetContent(f);
  PPkg_Msg plain_file = Msg();
  plain_file.SetContent(MsgFile{});
  // path and ts leave the binary body unchanged; they appear only in the JSON form written by
  // ToJson.
  EXPECT_EQ(Body(file), Body(plain_file));
  Json::Value obj(Json::objectValue);
  file.ToJson(obj);
  EXPECT_EQ(obj["content"]["path"].asString(), "/tmp/x");
  EXPECT_EQ(obj["content"]["ts"].asUInt(), 7u);
  EXPECT_EQ(obj["pkg_ver"].asUInt(), 1u);

  // The mention ids travel as a text in JSON and as a counted list on the
  // wire.
  PPkg_Msg at = Msg();
  at.SetContent(MsgMention{0, OxGuid{}, L"", {5, 6}});
  Json::Value aj(Json::objectValue);
  at.ToJson(aj);
  EXPECT_EQ(aj["content"]["at"].asString(), ";5;6;");
  const Bytes ab = Body(at);
  // On the wire the ids are a one-byte count followed by four-byte ids.
  EXPECT_EQ(Bytes(ab.end() - 9, ab.end()), Hex("02 00000005 00000006"));
}

TEST(MsgKinds, ATypeWithALayoutButNoRecordIsNotWritten) {
  PPkg_Msg m = Msg();
  m.type = kMsgFile;
  // A type that names a record layout but has no record packs to nothing.
  EXPECT_EQ(Body(m).size(), 0u);
  // The record decides the type.
  m.SetContent(MsgRef{});
  m.type = kMsgFile;
  Bytes body = Body(m);
  ASSERT_FALSE(body.empty());
  // Packing resets the type from the record, so the earlier kMsgFile is overwritten by kMsgRef.
  EXPECT_EQ(m.type, kMsgRef);
}

TEST(MsgKinds, ImageBitFollowsTheText) {
  struct Case {
    const wchar_t* text;
    uint32_t bits_before;
    uint32_t bits_after;
  } const cases[] = {
      {L"a <img id=\"1\"> b", 0, 1},
      {L"no picture", 1, 0},
      {L"<imgx>", 3, 2},  // only "<img " counts; other bits stay
  };
  for (const Case& c : cases) {
    PPkg_Msg m = Msg();
    MsgText t;
    t.text = c.text;
    t.bits = c.bits_before;
    m.SetContent(t);
    // Packing updates bit 0 of bits: set when the text contains "<img ", cleared otherwise. Other
    // bits are kept, so 3 becomes 2.
    Body(m);
    EXPECT_EQ(std::get<MsgText>(m.content).bits, c.bits_after);
  }
}

TEST(MsgSummary, OneLinePerType) {
  struct Case {
    MsgContent content;
    std::wstring summary;
  };
  MsgText text;
  text.text = L"hello";
  MsgPicture pic;
  pic.name = L"p.png";
  MsgFile file;
  file.name = L"a.txt";
  MsgOfflineFile off;
  off.name = L"b.txt";
  MsgFolder dir;
  dir.name = L"d";
  MsgSound snd;
  snd.name = L"s";
  MsgVideo vid;
  vid.name = L"v";
  MsgTransDone done;
  done.tid = Guid('T');
  MsgRevoke rev;
  rev.msg_guid = Guid('R');
  const Case cases[] = {
      {text, L"hello"},
      {MsgMention{}, L"Someone @ me"},
      {MsgPoke{}, L"Poke"},
      {pic, L"Picture:p.png"},
      {file, L"File:a.txt"},
      {dir, L"Dir:d"},
      {off, L"Offline file:b.txt"},
      {snd, L"Sound file:s"},
      {vid, L"Video file:v"},
      {done, L"Transfer file finished:" + std::wstring(32, L'T')},
      {rev, L"Revoke:" + std::wstring(32, L'R')},
      {MsgPlain{"x"}, L""},
      {MsgRef{}, L""},
      {std::monostate{}, L""},
  };
  for (const Case& c : cases) {
    PPkg_Msg m;
    // Only content is set, so the summary depends on the record alone. Records without a text form
    // and an empty content give an empty line.
    m.content = c.content;
    EXPECT_EQ(MsgSummary(m), c.summary);
  }
}

TEST(SysMsg, BodyIsJsonTextOfTheMembers) {
  PPkg_SysMsg in;
  in.id = 12;
  in.width = 300;
  in.title = L"\u00C4";
  in.content = L"c";
  // Packing writes the members as JSON into in.text, which is then parsed to check which keys it
  // has.
  Frame(in);
  Json::Value obj;
  ASSERT_TRUE(PkgJsonFromText(in.text, obj));
  for (const char* key : {"id", "width", "height", "type", "style", "sendt", "title", "content"}) {
    EXPECT_TRUE(obj.isMember(key)) << key;
  }
  EXPECT_FALSE(obj.isMember("pwd"));

  struct Case {
    const char* text;
    uint64_t id;
    std::string pwd;
    uint32_t nopop;
  } const cases[] = {
      {R"({"id":5,"pwd":"p","nopop":1})", 5, "p", 1},
      {"not json", 0, "", 0},
      {"[1]", 0, "", 0},
  };
  for (const Case& c : cases) {
    const std::string text = c.text;
    // The body is a two-byte length, high byte first, then the text. A zero high byte works
    // because every text here is under 256 bytes.
    Bytes body = Cat({Bytes{0, static_cast<uint8_t>(text.size())}, Ascii(text)});
    PPkg_SysMsg out;
    out.id = 99;
    // Text that is not JSON, or not an object, still reads successfully but resets id from 99 to
    // 0.
    ASSERT_GT(out.UnpackBody(body.data(), static_cast<int>(body.size())), 0) << c.text;
    EXPECT_EQ(out.id, c.id) << c.text;
    EXPECT_EQ(out.pwd, c.pwd) << c.text;
    EXPECT_EQ(out.nopop, c.nopop) << c.text;
  }
}

// ---- markup ----

TEST(MsgMarkup, TagsAreWrittenInAttributeOrder) {
  MsgImgAttrs img;
  img.id = L"i";
  img.title = L"a\"b";
  img.width = 10;
  img.height = 20;
  img.src = L"s";
  img.dest = L"d\"";
  img.keeper = Guid('K');
  MsgFileAttrs file;
  file.id = L"1";
  file.name = L"n";
  file.size = 1ull << 40;
  file.upload = true;
  file.ts = 3;
  file.path = L"/p";
  MsgFileAttrs folder = file;
  folder.cnt = 4;
  MsgSoundAttrs sound;
  sound.id = L"s";
  sound.duration = 5;
  sound.size = 6;
  sound.path = L"p";
  const std::wstring k(32, L'K');
  struct Case {
    std::wstring tag;
    std::wstring expected;
  } const cases[] = {
      {MsgFontTag(L"3"), L"<font id=\"3\">"},
      {MsgFaceTag(L"7", L"smile \"big\""), L"<face id=\"7\" title=\"smile  big \">"},
      {MsgAtTag(L"m1", 10001, L"Bob"), L"<at msgid=\"m1\" uid=\"10001\" title=\"Bob\">"},
      {MsgImgTag(img), L"<img id=\"i\" title=\"a b\" width=\"10\" height=\"20\" src=\"s\" "
                       L"dest=\"d \" keeper=\"" + k + L"\">"},
      {MsgFileTag(file), L"<file id=\"1\" name=\"n\" title=\"\" size=\"1099511627776\" "
                         L"upload=\"1\" ts=\"3\" path=\"/p\">"},
      {MsgFileTag(folder), L"<file id=\"1\" name=\"n\" title=\"\" size=\"1099511627776\" "
                           L"upload=\"1\" cnt=\"4\" ts=\"3\" path=\"/p\">"},
      {MsgSoundTag(sound), L"<sound id=\"s\" duration=\"5\" size=\"6\" upload=\"0\" path=\"p\" "
                           L"keeper=\"\">"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.tag, c.expected);
}

TEST(MsgMarkup, AttributesAreReadInOrder) {
  const std::wstring tag = L"<at msgid=\"m1\" uid=\"5\" title=\"T\">";
  size_t pos = 0;
  std::wstring v;
  // The search starts at pos and matches the name as a substring; on success pos moves past the
  // value.
  ASSERT_TRUE(MsgTagAttr(tag, pos, L"id", v));  // matches inside msgid
  EXPECT_EQ(v, L"m1");
  ASSERT_TRUE(MsgTagAttr(tag, pos, L"title", v));
  EXPECT_EQ(v, L"T");
  size_t end = pos;
  // An attribute before pos is not found again; a failed search leaves both pos and v as they
  // were.
  EXPECT_FALSE(MsgTagAttr(tag, pos, L"uid", v));  // already behind us
  EXPECT_EQ(pos, end);
  EXPECT_EQ(v, L"T");
  pos = tag.size() + 10;
  EXPECT_FALSE(MsgTagAttr(tag, pos, L"id", v));
  pos = 0;
  // A value without a closing quote does not count as found.
  EXPECT_FALSE(MsgTagAttr(L"<x id=\"open", pos, L"id", v));
}

TEST(MsgMarkup, TsAndPathChanges) {
  struct Case {
    const wchar_t* tag;
    bool set_ts;  // else path
    bool changed;
    const wchar_t* result;
  } const cases[] = {
      {L"<file id=\"1\">", true, true, L"<file id=\"1\" ts=\"7\">"},
      {L"<file id=\"1\" ts=\"2\" path=\"p\">", true, true, L"<file id=\"1\" ts=\"7\" path=\"p\">"},
      // A '>' inside a value does not end the tag.
      {L"<file title=\"a>b\">", true, true, L"<file title=\"a>b\" ts=\"7\">"},
      {L"<file id=\"1\"", true, false, L"<file id=\"1\""},
      {L"<file id=\"1\" path=\"old\">", false, true, L"<file id=\"1\" path=\"n w\">"},
      {L"<file id=\"1\">", false, false, L"<file id=\"1\">"},
  };
  for (const Case& c : cases) {
    std::wstring tag = c.tag;
    const bool changed = c.set_ts ? MsgTagSetTs(tag, 7) : MsgTagSetPath(tag, L"n\"w");
    EXPECT_EQ(changed, c.changed) << c.tag;
    EXPECT_EQ(tag, c.result);
  }
}

TEST(MsgMarkup, TagsToJson) {
  MsgFileAttrs folder;
  folder.id = L"f";
  folder.cnt = 2;
  struct Case {
    std::wstring tag;
    const char* json;  // null: converts to nothing
  } const cases[] = {
      {MsgAtTag(L"m", 10001, L"A&amp;B&nbsp;\u00E4&lt;"),
       "{\"at\":{\"id\":\"m\",\"title\":\"A&B \xC3\xA4<\",\"uid\":10001}}"},
      {L"<img id=\"i\" title=\"t\" width=\"1\" height=\"2\" src=\"s\">",
       R"({"img":{"height":2,"id":"i","src":"s","title":"t","width":1}})"},
      {L"<img id=\"i\" title=\"t\" width=\"1\" src=\"s\">", nullptr},      // no height
      {L"<img id=\"i\" title=\"t\" width=\"x\" height=\"2\" src=\"s\">", nullptr},
      {L"<img title=\"t\" id=\"i\" width=\"1\" height=\"2\" src=\"s\">", nullptr},  // order
      {L"<file id=\"1\" name=\"n\" title=\"\" size=\"3\" upload=\"0\" ts=\"0\" path=\"p\">",
       R"({"file":{"id":"1","name":"n","path":"p","size":3,"title":"","ts":0,"upload":0}})"},
      {MsgFileTag(folder),
       R"({"file":{"cnt":2,"id":"f","name":"","path":"","size":0,"title":"","ts":0,"upload":0}})"},
      {L"<sound id=\"s\" duration=\"1\" size=\"2\" upload=\"1\" path=\"p\" keeper=\"\">",
       R"({"sound":{"duration":1,"id":"s","path":"p","size":2,"upload":1}})"},
      {MsgFontTag(L"1"), nullptr},
      {L"plain text", nullptr},
  };
  for (const Case& c : cases) {
    // Starts as a string so the test can show that a failed conversion leaves the output
    // untouched.
    Json::Value out = "unchanged";
    const bool ok = MsgTagToJson(c.tag, out);
    EXPECT_EQ(ok, c.json != nullptr);
    std::string text;
    ASSERT_TRUE(PkgJsonToText(out, text));
    EXPECT_EQ(text, c.json != nullptr ? c.json : "\"unchanged\"");
  }
}

TEST(MsgMarkup, UnescapeReversesTheEntityEscaping) {
  const std::wstring original = L"a\\b\t\n\r \"&'<>\u00A9\u00AE\u00D7\u00F7 &amp;lt;";
  EXPECT_EQ(MsgUnescapeHtml(EscapeHtmlW(original, true)), original);
  // Unknown entities, a lone '&' and a backslash pass through unchanged.
  EXPECT_EQ(MsgUnescapeHtml(L"&unknown; & \\"), L"&unknown; & \\");
}

}  // namespace
