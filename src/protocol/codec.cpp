// Field codec: the cursor's writes and reads and the session-id text forms.
// All multi-byte integers are big-endian on the wire.
#include "protocol/codec.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "oxlib/digest.h"
#include "oxlib/text.h"

namespace {

using codec_detail::LoadBE;
using codec_detail::StoreBE;

// Bytes the address form takes for a given family tag.
int AddrWireSize(uint8_t tag) {
  // The size covers the tag byte plus the address bytes: 1 + 4 for IPv4 and 1 + 16 for any of the
  // three IPv6 tags. Any other tag, including none, gets 1, which GetAddr treats as invalid unless
  // the tag is kAddrTagNone.
  switch (tag) {
    case kAddrTagIPv4:
      return 5;
    case kAddrTagIPv6:
    case kAddrTagIPv6Alt1:
    case kAddrTagIPv6Alt2:
      return 17;
    default:
      return 1;
  }
}

bool AllZero(const uint8_t* p, int n) {
  for (int i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

bool IsHexDigit(char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; }
bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Parses "<digits><one non-digit><digits>" into two numbers of 32 bits.
bool ParseIdPair(std::string_view text, uint32_t& a, uint32_t& b) {
  // The values are 64-bit so that a digit pushing either number past 32 bits is caught before it
  // wraps around.
  uint64_t v[2] = {0, 0};
  size_t i = 0;
  for (int k = 0; k < 2; ++k) {
    size_t start = i;
    // "12;34" gives v[0] = 12 with i = 2; the separator is skipped (i = 3); then v[1] = 34 with i
    // = 5, which equals the size, so the parse succeeds.
    while (i < text.size() && IsDigit(text[i])) {
      v[k] = v[k] * 10 + static_cast<uint64_t>(text[i] - '0');
      if (v[k] > UINT32_MAX) return false;
      ++i;
    }
    // An empty number fails, so "12;", ";34" and "12;;34" are all rejected.
    if (i == start) return false;
    if (k == 0) {
      if (i >= text.size()) return false;
      // The loop above has consumed every digit, so this separator is always a non-digit.
      ++i;  // the single separator
    }
  }
  // Trailing text after the second number fails the whole parse.
  if (i != text.size()) return false;
  a = static_cast<uint32_t>(v[0]);
  b = static_cast<uint32_t>(v[1]);
  return true;
}

}  // namespace

// ---- PkgSessionId ----

void PkgSessionId::Clear() { *this = PkgSessionId{}; }

void PkgSessionId::SetPair(uint32_t a, uint32_t b) {
  Clear();
  ids[0] = a;
  ids[1] = b;
  len = kPairLen;
}

void PkgSessionId::SetGroup(const uint8_t* group32) {
  Clear();
  std::memcpy(bytes, group32, kGroupLen);
  len = kGroupLen;
}

std::string PkgSessionId::ToText() const {
  if (len == kPairLen) {
    // The longest text is "4294967295;4294967295", 21 characters plus the terminator, so 24 bytes
    // is enough.
    char buf[24];
    std::snprintf(buf, sizeof buf, "%u;%u", ids[0], ids[1]);
    return buf;
  }
  if (len == 0) return {};
  return HexEncode(bytes, len, true);
}

bool PkgSessionId::FromText(std::string_view text) {
  Clear();
  // Exactly 64 characters means a group id. The per-character check runs before HexDecode so that
  // any non-hex digit fails the parse.
  if (text.size() == 2u * kGroupLen) {
    for (char ch : text)
      if (!IsHexDigit(ch)) return false;
    uint8_t raw[kGroupLen];
    if (HexDecode(text, raw, sizeof raw) != kGroupLen) return false;
    SetGroup(raw);
    return true;
  }
  uint32_t a = 0;
  uint32_t b = 0;
  // Equal ids are rejected. The pair is stored smaller first, so "34;12" and "12;34" give the same
  // id and compare equal.
  if (text.size() >= 32 || !ParseIdPair(text, a, b) || a == b) return false;
  SetPair(a < b ? a : b, a < b ? b : a);
  return true;
}

bool PkgSessionId::operator==(const PkgSessionId& other) const {
  if (len != other.len) return false;
  // A pair compares by its two ids and every other length compares by its bytes, so a pair never
  // compares its unused bytes.
  if (len == kPairLen) return ids[0] == other.ids[0] && ids[1] == other.ids[1];
  return std::memcmp(bytes, other.bytes, len) == 0;
}

// ---- PkgCursor: position handling ----

int PkgCursor::remaining() const { return pos_ < 0 || pos_ >= size_ ? 0 : size_ - pos_; }

uint8_t* PkgCursor::here() const { return pos_ < 0 ? nullptr : buf_ + pos_; }

// Once the position is negative its magnitude is the need so far, so each failed write adds its
// own size. From position 10, an 8-byte write that does not fit gives -18, and a later 4-byte
// write gives -22.
void PkgCursor::Overflow(int64_t n) {
  last_ = nullptr;
  // Keep the needed total; clamp so that an absurd chain cannot wrap around.
  int64_t need = (pos_ < 0 ? -static_cast<int64_t>(pos_) : pos_) + n;
  pos_ = need > INT32_MAX ? -INT32_MAX : -static_cast<int>(need);
}

PkgCursor& PkgCursor::advance(int n) {
  // A negative n becomes a large 16-bit count, which then fails against the size instead of moving
  // backwards.
  uint16_t step = static_cast<uint16_t>(n);
  if (pos_ < 0 || pos_ + step > size_) Overflow(step);
  else pos_ += step;
  return *this;
}

PkgCursor& PkgCursor::Skip(int n) {
  Take(static_cast<uint16_t>(n));
  return *this;
}

// ---- writes ----

PkgCursor& PkgCursor::PutId32(const OxGuid& g) { return PutBytes(g.text, kId32Size); }

PkgCursor& PkgCursor::PutBytes(const void* p, int n) {
  // A negative count writes nothing but still succeeds, and it sets last() like an empty write.
  if (n < 0) n = 0;
  if (uint8_t* dst = Reserve(n)) {
    if (n > 0) std::memcpy(dst, p, static_cast<size_t>(n));
  }
  return *this;
}

PkgCursor& PkgCursor::PutStr(std::string_view s) { return PutStr(s.data(), s.size()); }

PkgCursor& PkgCursor::PutStr(const void* p, size_t n) {
  if (p == nullptr) n = 0;
  // A 70000-byte text at position 0 leaves the position at -70002.
  if (n > kMaxFieldString) {
    // No 16-bit prefix can describe it: fail as a write whose need is beyond
    // any frame, so that the sender gives up instead of truncating the length.
    Overflow(2 + static_cast<int64_t>(n));
    return *this;
  }
  if (uint8_t* dst = Reserve(2 + static_cast<int64_t>(n))) {
    StoreBE(dst, static_cast<uint16_t>(n));
    if (n > 0) std::memcpy(dst + 2, p, n);
  }
  return *this;
}

PkgCursor& PkgCursor::PutWStr(std::wstring_view s) {
  std::string narrow;
  // A text that fails to convert is written as length 0, not dropped, so the field layout stays
  // intact.
  if (!s.empty() && !NarrowFromWide(s, narrow)) narrow.clear();
  return PutStr(narrow);
}

PkgCursor& PkgCursor::PutSid(const PkgSessionId& sid) {
  // The length is clamped to 32 so that the write never reads past `bytes`. A pair (len 8) is
  // written as two big-endian words instead of its raw bytes.
  uint16_t n = sid.len > PkgSessionId::kGroupLen ? PkgSessionId::kGroupLen : sid.len;
  if (uint8_t* dst = Reserve(2 + n)) {
    StoreBE(dst, n);
    if (n == PkgSessionId::kPairLen) {
      StoreBE(dst + 2, sid.ids[0]);
      StoreBE(dst + 6, sid.ids[1]);
    } else if (n > 0) {
      std::memcpy(dst + 2, sid.bytes, n);
    }
  }
  return *this;
}

PkgCursor& PkgCursor::PutAddr(const OxAddr& a) {
  uint8_t* dst = Reserve(AddrWireSize(a.family));
  if (dst == nullptr) return *this;
  dst[0] = a.family;
  std::memcpy(dst + 1, a.bytes, static_cast<size_t>(AddrWireSize(a.family) - 1));
  return *this;
}

// ---- reads ----

PkgCursor& PkgCursor::GetId32(OxGuid& g) {
  // On a short read the GUID is left untouched; it is cleared only when all 32 bytes are present.
  if (const uint8_t* p = Take(kId32Size)) {
    g = OxGuid{};
    std::memcpy(g.text, p, kId32Size);
  }
  return *this;
}

PkgCursor& PkgCursor::GetBytes(void* p, int n) {
  if (n < 0) {
    Fail();
    return *this;
  }
  if (const uint8_t* src = Take(n)) {
    if (n > 0) std::memcpy(p, src, static_cast<size_t>(n));
  }
  return *this;
}

PkgCursor& PkgCursor::GetStr(std::string& s) {
  uint16_t n = 0;
  // When the prefix cannot be read, `s` keeps its old value.
  if (!GetU16(n).ok()) return *this;
  if (const uint8_t* p = Take(n)) s.assign(reinterpret_cast<const char*>(p), n);
  return *this;
}

PkgCursor& PkgCursor::GetFixedStr(char* dst, int n) {
  uint16_t got = 0;
  if (!GetU16(got).ok()) return *this;
  // A prefix that is wrong fails the chain even when enough bytes follow.
  if (got != n) {
    Fail();
    return *this;
  }
  if (const uint8_t* p = Take(n)) {
    std::memcpy(dst, p, static_cast<size_t>(n));
    dst[n] = '\0';
  }
  return *this;
}

PkgCursor& PkgCursor::GetWStr(std::wstring& s) {
  std::string narrow;
  if (!GetStr(narrow).ok()) return *this;
  if (narrow.empty()) {
    s.clear();
    return *this;
  }
  WideFromNarrow(narrow, s);  // unconvertible text leaves `s` as it was
  return *this;
}

PkgCursor& PkgCursor::GetSid(PkgSessionId& sid) {
  uint16_t n = 0;
  const uint8_t* p = nullptr;
  // A length above 32 fails without consuming the body. Every length up to 32 other than 8 is
  // copied raw into `bytes`.
  if (GetU16(n).ok() && n <= PkgSessionId::kGroupLen) p = Take(n);
  if (p == nullptr) {
    sid.Clear();
    Fail();
    return *this;
  }
  sid.Clear();
  sid.len = n;
  if (n == PkgSessionId::kPairLen) {
    sid.ids[0] = LoadBE<uint32_t>(p);
    sid.ids[1] = LoadBE<uint32_t>(p + 4);
  } else {
    std::memcpy(sid.bytes, p, n);
  }
  return *this;
}

PkgCursor& PkgCursor::GetAddr(OxAddr& a) {
  // The tag is read in place without consuming it, so that Take below consumes the tag and the
  // address together.
  if (remaining() < 1) {
    Fail();
    return *this;
  }
  uint8_t tag = buf_[pos_];
  int n = AddrWireSize(tag);
  if (n == 1 && tag != kAddrTagNone) {
    Fail();
    return *this;
  }
  const uint8_t* p = Take(n);
  if (p == nullptr) return *this;
  a = OxAddr{};
  if (n == 1) return *this;
  std::memcpy(a.bytes, p + 1, static_cast<size_t>(n - 1));
  // Tags 23 and 30 both become the IPv6 family. An all-zero address keeps the family of the
  // cleared record.
  if (!AllZero(a.bytes, n - 1)) a.family = n == 5 ? kAddrFamilyIPv4 : kAddrFamilyIPv6;
  return *this;
}
