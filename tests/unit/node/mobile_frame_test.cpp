// A mobile client's frame on its way to the center: its JSON trailer text is
// rewritten in the binary form so that a route entry can be appended, while
// header fields and the body area travel unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/socket/mobile_server.h"
#include "oxlib/fs.h"
#include "protocol/mobile_pack.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The mobile user sends and the node receives; the later checks show both survive the rewrite.
constexpr uint32_t kUser = 10001;
constexpr uint32_t kNode = 1100;

// A frame as a mobile client sends it, marked as from mobile and mobile-framed, with a JSON body
// and the given trailer text; it is empty when Emit fails.
Bytes MobileFrame(const std::string& body, const std::string& tail) {
  MobilePack pack;
  pack.h.cmd = 77;
  pack.h.ver = 1;
  pack.h.r = kNode;
  pack.h.s = kUser;
  pack.h.mark = kMarkFromMobile | kMarkMobileFramed;
  pack.body = body;
  pack.tail = tail;
  Bytes out(kMaxSendFrame);
  const int n = pack.Emit(out.data(), static_cast<int>(out.size()), false);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The frame as the center reads it after the node appended its route entry.
PPkg_Unknown Forwarded(const uint8_t* frame, const PkgHeader& h) {
  // The only route entry on the frame after forwarding; its connection id, 42, is what the checks
  // look for.
  const PkgRoute route{kNode, 42, kRouteMobile, ""};
  Bytes out(kMaxSendFrame);
  // The frame's length is taken from h, so h must describe the frame that FrameForRouting
  // returned, not the one that went in.
  const int n = FrameAppendRoute(frame, static_cast<int>(h.len), route, out.data(),
                                 static_cast<int>(out.size()));
  PPkg_Unknown pkg;
  EXPECT_GT(n, 0);
  // A failed append is reported once by EXPECT_GT above, and the output is not unpacked.
  if (n > 0) {
    EXPECT_GT(pkg.UnpackTcp(out.data(), n), 0);
  }
  return pkg;
}

TEST(MobileFrameForRouting, JsonTrailerBecomesBinaryAndTakesTheRouteEntry) {
  const std::string body = R"({"h_cmd":77,"h_ver":1,"text":"hi"})";
  struct Case {
    const char* name;
    std::string tail;
    std::vector<uint32_t> recvers;
  };
  // Only the ";5;6;" receiver string yields receivers (5 and 6); a null trailer, unparsable text
  // and an array are still rewritten, just with no receivers.
  const Case cases[] = {
      {"null trailer", "null", {}},
      {"receivers", R"({"t":{"wnd":0,"recver":";5;6;"}})", {5, 6}},
      {"text that does not parse", "{not json", {}},
      {"a JSON array", "[1,2]", {}},
  };
  for (const Case& c : cases) {
    const Bytes frame = MobileFrame(body, c.tail);
    ASSERT_FALSE(frame.empty()) << c.name;
    PkgHeader h;
    ASSERT_TRUE(PkgPeekHeader(frame.data(), static_cast<int>(frame.size()), h)) << c.name;
    std::vector<uint8_t> out;
    // The result may point at the input frame or into out, so out must outlive every use of the
    // returned pointer.
    const uint8_t* routed = route::FrameForRouting(frame.data(), h, out);
    ASSERT_NE(routed, nullptr) << c.name;

    PPkg_Unknown pkg = Forwarded(routed, h);
    EXPECT_EQ(pkg.h.s, kUser) << c.name;
    EXPECT_EQ(pkg.h.r, kNode) << c.name;
    EXPECT_NE(pkg.h.mark & kMarkMobileFramed, 0) << c.name;
    EXPECT_EQ(std::string(pkg.body.begin(), pkg.body.end()), body) << c.name;
    EXPECT_EQ(pkg.t.recver, c.recvers) << c.name;
    ASSERT_EQ(pkg.t.routes.size(), 1u) << c.name;
    // Exactly one route: the rewritten trailer starts with none, and Forwarded adds one.
    EXPECT_EQ(pkg.t.routes.back().conn_id, 42u) << c.name;
  }
}

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Texts nested beyond the reader's limit are refused (the listener closes
// the connection); a text just inside it is still rewritten.
TEST(MobileFrameForRouting, DeeplyNestedTrailerTextsAreRefused) {
  const std::string body = R"({"h_cmd":77,"h_ver":1})";
  struct Case {
    const char* name;
    std::string tail;
    bool refused;
  };
  const Case cases[] = {
      {"4000 opening brackets", Repeat("[", 4000), true},
      {"2000 nested objects", Repeat(R"({"a":)", 2000) + "1" + Repeat("}", 2000), true},
      {"deep array inside the trailer object",
       R"({"t":{"wnd":1,"msg":2,"recver":)" + Repeat("[", 3000) + Repeat("]", 3000) + "}}", true},
      {"deep receiver array just inside the limit",
       R"({"t":{"wnd":0,"recver":)" + Repeat("[", kMaxJsonDepth - 3) + "5" +
           Repeat("]", kMaxJsonDepth - 3) + "}}",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = MobileFrame(body, c.tail);
    ASSERT_FALSE(frame.empty());
    PkgHeader h;
    ASSERT_TRUE(PkgPeekHeader(frame.data(), static_cast<int>(frame.size()), h));
    std::vector<uint8_t> out;
    bool refused = false;
    // The refused flag tells a refusal apart from other outcomes; in these cases a null result
    // comes only with a refusal.
    const uint8_t* routed = route::FrameForRouting(frame.data(), h, out, &refused);
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(routed == nullptr, c.refused);
  }
}

// A frame with a binary trailer and a mobile frame with an empty trailer both need no rewrite: the
// input pointer comes back and h is left as it was.
TEST(MobileFrameForRouting, FramesWithoutAJsonTrailerAreLeftAlone) {
  PPkg_Unknown binary;
  binary.h.cmd = 77;
  binary.h.s = kUser;
  binary.h.r = kNode;
  binary.body = {1, 2, 3};
  binary.t.recver = {7};
  const Bytes packed = [&binary] {
    Bytes out(1024);
    out.resize(static_cast<size_t>(binary.PackTcp(out.data(), static_cast<int>(out.size()))));
    return out;
  }();
  const Bytes no_tail = MobileFrame(R"({"h_cmd":77})", "");

  for (const Bytes* frame : {&packed, &no_tail}) {
    PkgHeader h;
    ASSERT_TRUE(PkgPeekHeader(frame->data(), static_cast<int>(frame->size()), h));
    const PkgHeader before = h;
    std::vector<uint8_t> out;
    EXPECT_EQ(route::FrameForRouting(frame->data(), h, out), frame->data());
    EXPECT_EQ(h.len, before.len);
    EXPECT_EQ(h.tail_len, before.tail_len);
  }
}

}  // namespace
