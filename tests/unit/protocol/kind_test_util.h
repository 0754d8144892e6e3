// Helpers for the packet-kind tests: hex byte literals, body and frame bytes
// of a packet, and a table row type that builds a filled packet and an empty
// one of the same kind, so that one test body can check every kind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oxlib/guid.h"
#include "protocol/pkg.h"

namespace kindtest {

using Bytes = std::vector<uint8_t>;

// Bytes of a hex text; blanks and other non-hex characters are ignored.
inline Bytes Hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (const char ch : text) {
    const int v = (ch >= '0' && ch <= '9')   ? ch - '0'
                  : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
                  : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10
                                             : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// A GUID of 32 equal characters.
inline OxGuid Guid(char fill) {
  OxGuid g;
  std::memset(g.text, fill, sizeof g.text);
  return g;
}

// Bytes of an ASCII text.
inline Bytes Ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The body a packet writes (empty when it writes nothing or fails).
inline Bytes Body(PPkg& p) {
  Bytes buf(70000);
  const int n = p.PackBody(buf.data(), static_cast<int>(buf.size()));
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// The TCP frame of a packet (empty when packing fails).
inline Bytes Frame(PPkg& p) {
  Bytes buf(70000);
  const int n = p.PackTcp(buf.data(), static_cast<int>(buf.size()));
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// Packs `in`, unpacks the frame into `out` and expects a whole, accepted read.
inline void Reframe(PPkg& in, PPkg& out) {
  const Bytes f = Frame(in);
  ASSERT_FALSE(f.empty());
  ASSERT_EQ(out.UnpackTcp(f.data(), static_cast<int>(f.size())), static_cast<int>(f.size()));
  EXPECT_FALSE(out.IsRejected());
}

// One packet kind in a table: a filled packet and an empty one to read into.
struct KindRow {
  const char* name;
  std::function<std::unique_ptr<PPkg>()> filled;
  std::function<std::unique_ptr<PPkg>()> empty;
  // Trailing bytes that carry no meaning (encryption padding): cutting
  // within them need not fail the read.
  size_t pad = 0;
};

template <class P, class Fill>
KindRow Row(const char* name, Fill fill, size_t pad = 0) {
  return KindRow{name,
                 [fill] {
                   auto p = std::make_unique<P>();
                   fill(*p);
                   return std::unique_ptr<PPkg>(std::move(p));
                 },
                 [] { return std::unique_ptr<PPkg>(std::make_unique<P>()); }, pad};
}

// Every kind of the table: the frame read back into an empty packet packs to
// the same bytes; every shorter body fails the read; a foreign version is
// rejected without reading.
inline void CheckKinds(const std::vector<KindRow>& rows) {
  for (const KindRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto in = row.filled();
    auto out = row.empty();
    Reframe(*in, *out);
    EXPECT_EQ(Frame(*out), Frame(*in));

    const Bytes body = Body(*in);
    ASSERT_FALSE(body.empty());
    for (size_t cut = 0; cut + row.pad < body.size(); ++cut) {
      auto part = row.empty();
      part->h = in->h;  // version and reply bit select the layout
      Bytes shortened(body.begin(), body.begin() + static_cast<long>(cut));
      EXPECT_LT(part->UnpackBody(shortened.data(), static_cast<int>(cut)), 0) << "cut " << cut;
    }

    auto other = row.empty();
    other->h = in->h;
    other->h.ver = 77;
    EXPECT_EQ(other->UnpackBody(body.data(), static_cast<int>(body.size())), 0);
  }
}

}  // namespace kindtest
