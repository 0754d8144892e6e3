// Field codec of the wire format: a cursor over a caller-supplied byte buffer
// with chainable big-endian writes and reads of integers, GUID texts, fixed
// blocks, length-prefixed strings, wide strings, session ids and addresses.
// It never throws and never touches memory outside the buffer; failures travel
// in the sign of the cursor position:
//  - writing: a write that does not fit leaves the position at -(bytes the
//    whole chain needs); later writes keep subtracting their size, so the
//    final negative position tells the caller how large a buffer to retry with;
//  - reading: any short or malformed read pins the position at -1, and every
//    later read of the chain is a no-op that reports failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oxlib/address.h"
#include "oxlib/guid.h"

// Largest byte length a string field can carry (its prefix is 16 bits).
inline constexpr size_t kMaxFieldString = 65535;
// Wire size of an id32 field (the 32 characters of a GUID).
inline constexpr int kId32Size = 32;

// Address family tags of the address form. Tags 23 and 30 are the IPv6
// numbers of other systems: accepted on input, normalised to 10.
inline constexpr uint8_t kAddrTagNone = 0;
inline constexpr uint8_t kAddrTagIPv4 = 2;
inline constexpr uint8_t kAddrTagIPv6 = 10;
inline constexpr uint8_t kAddrTagIPv6Alt1 = 23;
inline constexpr uint8_t kAddrTagIPv6Alt2 = 30;

// A conversation id: empty (len 0), a pair of user ids (len 8) or a 32-byte
// group id (len 32). The pair lives in `ids`, the group id in `bytes`.
struct PkgSessionId {
  static constexpr uint16_t kPairLen = 8;
  static constexpr uint16_t kGroupLen = 32;

  uint8_t bytes[32] = {};
  uint32_t ids[2] = {0, 0};
  uint16_t len = 0;

  void Clear();
  // Makes a two-party id holding `a` then `b` as given.
  void SetPair(uint32_t a, uint32_t b);
  // Makes a group id from 32 raw bytes.
  void SetGroup(const uint8_t* group32);
  // "" when empty, "%u;%u" for a pair, 64 upper-case hex digits for a group.
  std::string ToText() const;
  // Parses a text form: 64 hex digits give a group id; a text shorter than 32
  // characters must be two distinct decimal ids separated by one non-digit and
  // gives a pair in ascending order. Anything else: false, id cleared.
  bool FromText(std::string_view text);

  bool operator==(const PkgSessionId& other) const;
};

// Cursor over a byte buffer. One type serves writing and reading: a packet
// operation creates one, runs a chain of Put*/Get* calls and returns result().
// Plain (non-chained) forms: after a Put*, last() is the address of the bytes
// that call wrote (null when it failed); after a Get*, ok() tells success.
class PkgCursor {
 public:
  PkgCursor(uint8_t* buf, int size) : buf_(buf), size_(size < 0 ? 0 : size) {}
  // Read-only cursor: every Put* on it fails (position -1), writing nothing.
  PkgCursor(const uint8_t* buf, int size)
      : buf_(const_cast<uint8_t*>(buf)), size_(size < 0 ? 0 : size), read_only_(true) {}

  // Position: bytes written or consumed so far, negative after a failure.
  int result() const { return pos_; }
  int size() const { return size_; }
  // Position >= 0 and within the buffer.
  bool ok() const { return pos_ >= 0 && pos_ <= size_; }
  // Bytes left after the position; 0 when the position is negative.
  int remaining() const;
  // The byte at the position, or null when the position is negative.
  uint8_t* here() const;
  // Start of the bytes the last successful Put* wrote, or null.
  uint8_t* last() const { return last_; }
  // Moves over n (taken as 16-bit) bytes; fails like a write of n bytes.
  PkgCursor& advance(int n);
  // Fails the chain (position -1): for a field whose bytes were read but
  // whose content is malformed.
  PkgCursor& fail() {
    Fail();
    return *this;
  }

  PkgCursor& PutU8(uint8_t v);
  PkgCursor& PutU16(uint16_t v);
  PkgCursor& PutU32(uint32_t v);
  PkgCursor& PutU64(uint64_t v);
  // The 32 characters of a GUID, verbatim.
  PkgCursor& PutId32(const OxGuid& g);
  // n bytes verbatim.
  PkgCursor& PutBytes(const void* p, int n);
  // 16-bit length then the bytes. A null pointer writes length 0. A text
  // longer than 65535 bytes fails the chain (position negative, nothing
  // written) even when the buffer would hold it: its length has no wire form.
  PkgCursor& PutStr(std::string_view s);
  PkgCursor& PutStr(const void* p, size_t n);
  // The text converted to multibyte under the current locale, then as PutStr;
  // an unconvertible text is written as the empty string.
  PkgCursor& PutWStr(std::wstring_view s);
  PkgCursor& PutSid(const PkgSessionId& sid);
  // Family tag then 4 (IPv4) or 16 (IPv6) address bytes; no bytes for
  // family none.
  PkgCursor& PutAddr(const OxAddr& a);

  PkgCursor& GetU8(uint8_t& v);
  PkgCursor& GetU16(uint16_t& v);
  PkgCursor& GetU32(uint32_t& v);
  PkgCursor& GetU64(uint64_t& v);
  // 32 bytes into the GUID's characters (rest of the record cleared).
  PkgCursor& GetId32(OxGuid& g);
  PkgCursor& GetBytes(void* p, int n);
  PkgCursor& GetStr(std::string& s);
  // Succeeds only when the length prefix equals n; `dst` must hold n + 1
  // bytes and receives the n bytes and a terminating zero.
  PkgCursor& GetFixedStr(char* dst, int n);
  // Reads a string; empty clears `s`; a text that does not convert under the
  // current locale leaves `s` unchanged (the read still succeeds).
  PkgCursor& GetWStr(std::wstring& s);
  // Length at most 32; 8 reads two ids. On failure the id is cleared.
  PkgCursor& GetSid(PkgSessionId& sid);
  // Accepts tags 0, 2, 10, 23, 30; an all-zero address reads as family none.
  PkgCursor& GetAddr(OxAddr& a);
  // Moves over n (taken as 16-bit) bytes, else position -1.
  PkgCursor& Skip(int n);

 private:
  // Reserves n bytes for a write: their address, or null (position updated).
  uint8_t* Reserve(int64_t n);
  // Takes n bytes for a read: their address, or null (position pinned at -1).
  const uint8_t* Take(int64_t n);
  // Marks a write of n bytes that did not happen; position = -(total need).
  void Overflow(int64_t n);
  void Fail() { pos_ = -1; }

  uint8_t* buf_;
  int pos_ = 0;
  int size_;
  uint8_t* last_ = nullptr;
  bool read_only_ = false;
};

// ---- The cursor's integer writes and reads, always inline: a routed frame
// goes through several of them, a call each cost more than the work, and the
// compiler left them out of line in the larger callers.

namespace codec_detail {

template <class T>
inline void StoreBE(uint8_t* p, T v) {
  for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v & 0xFF);
    v = static_cast<T>(v >> 8);
  }
}

template <class T>
inline T LoadBE(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
  return v;
}

}  // namespace codec_detail

[[gnu::always_inline]] inline uint8_t* PkgCursor::Reserve(int64_t n) {
  if (read_only_) {
    last_ = nullptr;
    Fail();
    return nullptr;
  }
  if (pos_ < 0 || pos_ + n > size_) {
    Overflow(n);
    return nullptr;
  }
  last_ = buf_ + pos_;
  pos_ += static_cast<int>(n);
  return last_;
}

[[gnu::always_inline]] inline const uint8_t* PkgCursor::Take(int64_t n) {
  if (pos_ < 0 || n < 0 || pos_ + n > size_) {
    Fail();
    return nullptr;
  }
  const uint8_t* p = buf_ + pos_;
  pos_ += static_cast<int>(n);
  return p;
}

[[gnu::always_inline]] inline PkgCursor& PkgCursor::PutU8(uint8_t v) {
  if (uint8_t* p = Reserve(1)) *p = v;
  return *this;
}

[[gnu::always_inline]] inline PkgCursor& PkgCursor::PutU16(uint16_t v) {
  if (uint8_t* p = Reserve(2)) codec_detail::StoreBE(p, v);
  return *this;
}

[[gnu::always_inline]] inline PkgCursor& PkgCursor::PutU32(uint32_t v) {
  if (uint8_t* p = Reserve(4)) codec_detail::StoreBE(p, v);
  return *this;
}

[[gnu::always_inline]] inline PkgCursor& PkgCursor::PutU64(uint64_t v) {
  if (uint8_t* p = Reserve(8)) codec_detail::StoreBE(p, v);
  return *this;
}

[[gnu::always_inline]] inline PkgCursor& PkgCursor::GetU8(uint8_t& v) {
  if (const uint8_t* p = Take(1)) v = *p;
  return *this;
}

[[gnu::always_inline]] inline PkgCursor& PkgCursor::GetU16(uint16_t& v) {
  if (const uint8_t* p = Take(2)) v = codec_detail::LoadBE<uint16_t>(p);
  return *this;
}

[[gnu::always_inline]] inline PkgCursor& PkgCursor::GetU32(uint32_t& v) {
  if (const uint8_t* p = Take(4)) v = codec_detail::LoadBE<uint32_t>(p);
  return *this;
}

[[gnu::always_inline]] inline PkgCursor& PkgCursor::GetU64(uint64_t& v) {
  if (const uint8_t* p = Take(8)) v = codec_detail::LoadBE<uint64_t>(p);
  return *this;
}

// One field list for both directions: a packet kind writes its body as
//   template <class Io> void Fields(Io& io) { io.U8(a); io.Str(b); ... }
// and runs it with a PkgWriteIo to pack or a PkgReadIo to unpack, so the
// reader can never drift from the writer.
struct PkgWriteIo {
  static constexpr bool kReading = false;
  PkgCursor& c;

  void U8(const uint8_t& v) { c.PutU8(v); }
  void U16(const uint16_t& v) { c.PutU16(v); }
  void U32(const uint32_t& v) { c.PutU32(v); }
  void U64(const uint64_t& v) { c.PutU64(v); }
  void Id32(const OxGuid& v) { c.PutId32(v); }
  template <size_t N>
  void Bytes(const uint8_t (&v)[N]) { c.PutBytes(v, static_cast<int>(N)); }
  void Str(const std::string& v) { c.PutStr(v); }
  // Exactly n bytes of `v` (which holds n + 1) as a string field.
  void FixedStr(const char* v, int n) { c.PutStr(v, static_cast<size_t>(n)); }
  void WStr(const std::wstring& v) { c.PutWStr(v); }
  void Sid(const PkgSessionId& v) { c.PutSid(v); }
  void Addr(const OxAddr& v) { c.PutAddr(v); }
  // A record with Write(PkgCursor&[, mask]) / Read(PkgCursor&[, mask]).
  template <class R, class... Mask>
  void Rec(const R& v, Mask... mask) { v.Write(c, mask...); }
  bool ok() const { return c.result() >= 0; }
};

struct PkgReadIo {
  static constexpr bool kReading = true;
  PkgCursor& c;

  void U8(uint8_t& v) { c.GetU8(v); }
  void U16(uint16_t& v) { c.GetU16(v); }
  void U32(uint32_t& v) { c.GetU32(v); }
  void U64(uint64_t& v) { c.GetU64(v); }
  void Id32(OxGuid& v) { c.GetId32(v); }
  template <size_t N>
  void Bytes(uint8_t (&v)[N]) { c.GetBytes(v, static_cast<int>(N)); }
  void Str(std::string& v) { c.GetStr(v); }
  void FixedStr(char* v, int n) { c.GetFixedStr(v, n); }
  void WStr(std::wstring& v) { c.GetWStr(v); }
  void Sid(PkgSessionId& v) { c.GetSid(v); }
  void Addr(OxAddr& v) { c.GetAddr(v); }
  template <class R, class... Mask>
  void Rec(R& v, Mask... mask) { v.Read(c, mask...); }
  bool ok() const { return c.result() >= 0; }
};

// An unsigned integer field of the width of T.
template <class Io, class T>
void PkgNum(Io& io, T& v) {
  if constexpr (sizeof(T) == 1) io.U8(v);
  else if constexpr (sizeof(T) == 2) io.U16(v);
  else if constexpr (sizeof(T) == 4) io.U32(v);
  else io.U64(v);
}

// Runs each(io, element) over n elements: on writing the first n of `list`
// (n <= size); on reading it appends elements one by one while the cursor
// stays good, so a lying count cannot make the reader allocate ahead of the
// bytes it has. A failed read leaves `list` empty.
template <class Io, class T, class Each>
void PkgEach(Io& io, std::vector<T>& list, size_t n, Each&& each) {
  if constexpr (Io::kReading) {
    list.clear();
    for (size_t i = 0; i < n && io.ok(); ++i) {
      list.emplace_back();
      each(io, list.back());
    }
    if (!io.ok()) list.clear();
  } else {
    for (size_t i = 0; i < n && i < list.size(); ++i) each(io, list[i]);
  }
}

// `n` records (Write/Read with optional mask) whose count travels elsewhere.
template <class Io, class T, class... Mask>
void PkgRecordsN(Io& io, std::vector<T>& list, size_t n, Mask... mask) {
  PkgEach(io, list, n, [&](Io& i, T& e) { i.Rec(e, mask...); });
}

// A counted list: the count (type Count, at most `max`) then the elements.
template <class Count, class Io, class T, class Each>
void PkgList(Io& io, std::vector<T>& list, Each&& each,
             size_t max = static_cast<Count>(~Count{0})) {
  Count n = 0;
  if constexpr (!Io::kReading) n = static_cast<Count>(list.size() < max ? list.size() : max);
  PkgNum(io, n);
  PkgEach(io, list, n, each);
}
