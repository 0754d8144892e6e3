// Helpers the directory, configuration and transfer packets share: record
// lists behind a count written by the codec, and the lenient JSON member
// reads of the embedded JSON texts (numbers by unsigned conversion, missing
// or mistyped members as 0 or ""). Internal to the protocol library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <json/json.h>

#include "protocol/codec.h"

// Writes the first `n` records of `v` (n <= v.size()).
template <class T>
void PutRecords(PkgCursor& c, const std::vector<T>& v, size_t n, uint64_t mask) {
  for (size_t i = 0; i < n && c.result() >= 0; ++i) v[i].Write(c, mask);
}

// Replaces `out` with `n` records read from the cursor; stops at the first
// record that fails (the cursor then reports the failure). The count is
// untrusted, so nothing is reserved from it.
template <class T>
void GetRecords(PkgCursor& c, size_t n, std::vector<T>& out, uint64_t mask) {
  out.clear();
  for (size_t i = 0; i < n && c.ok(); ++i) {
    T rec;
    rec.Read(c, mask);
    if (!c.ok()) return;
    out.push_back(std::move(rec));
  }
}

// Fails a read chain from outside the codec (a field whose bytes were read
// but whose content is malformed): the cursor ends at -1.
void FailRead(PkgCursor& c);

// Element count a 16-bit count field can announce for `size` elements.
inline uint16_t Count16(size_t size, size_t limit = 65535) {
  return static_cast<uint16_t>(std::min(size, limit));
}

// Unsigned conversion of a member: integral values (negative ones wrap as
// the C conversion does), doubles truncated, decimal texts parsed; anything
// else 0.
uint64_t JsonU64(const Json::Value& obj, const char* key);
inline uint32_t JsonU32(const Json::Value& obj, const char* key) {
  return static_cast<uint32_t>(JsonU64(obj, key));
}
// The member's text, or "" when it is missing or not a text.
std::string JsonText(const Json::Value& obj, const char* key);

// Wide text as UTF-8 and back, for JSON members. Done by hand rather than by
// switching the process locale, so that it is safe on any thread. A text
// that does not convert (a surrogate or out-of-range character, malformed
// UTF-8) gives an empty result.
std::string WideToUtf8(std::wstring_view wide);
std::wstring Utf8ToWide(std::string_view utf8);
