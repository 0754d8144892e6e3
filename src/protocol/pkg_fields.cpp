// Shared field helpers of the directory, configuration and transfer packets.
#include "protocol/pkg_fields.h"

#include <algorithm>
#include <cstdlib>

// Called when bytes were read but their content is bad. It first skips every byte still left, in
// steps of at most 0xFFFF.
void FailRead(PkgCursor& c) {
  while (c.remaining() > 0) c.Skip(std::min(c.remaining(), 0xFFFF));
  // The cursor is now empty, so this one-byte read runs past the end. The codec's own failure
  // handling then leaves the cursor at -1, just as a short read would.
  uint8_t past_end = 0;
  c.GetU8(past_end);
}

uint64_t JsonU64(const Json::Value& obj, const char* key) {
  // Checked before indexing, so only an object is ever indexed; any other value, including null,
  // gives 0.
  if (!obj.isObject()) return 0;
  const Json::Value& v = obj[key];
  // Unsigned is tried before signed so that values above the signed range come through whole. A
  // negative integer reaches the signed branch and wraps, for example -1 gives 2^64 - 1.
  if (v.isUInt64()) return v.asUInt64();
  if (v.isInt64()) return static_cast<uint64_t>(v.asInt64());
  if (v.isDouble()) {
    double d = v.asDouble();
    // The range check keeps the cast defined. 2.9 gives 2, while -0.5, NaN or anything from 2^64
    // up gives 0.
    return d >= 0 && d < 18446744073709551616.0 ? static_cast<uint64_t>(d) : 0;
  }
  // strtoull parses the leading decimal digits: "12abc" gives 12 and "abc" gives 0.
  if (v.isString()) return std::strtoull(v.asCString(), nullptr, 10);
  if (v.isBool()) return v.asBool() ? 1 : 0;
  return 0;
}

std::string JsonText(const Json::Value& obj, const char* key) {
  if (!obj.isObject()) return {};
  const Json::Value& v = obj[key];
  return v.isString() ? v.asString() : std::string();
}

namespace {

// Rejects UTF-16 surrogates and anything above U+10FFFF.
bool ValidCodePoint(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

}  // namespace

std::string WideToUtf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t wc : wide) {
    const uint32_t cp = static_cast<uint32_t>(wc);
    // One bad character empties the whole result rather than truncating it.
    if (!ValidCodePoint(cp)) return {};
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::wstring Utf8ToWide(std::string_view utf8) {
  std::wstring out;
  size_t i = 0;
  while (i < utf8.size()) {
    const uint8_t lead = static_cast<uint8_t>(utf8[i]);
    // The number of continuation bytes comes from the lead byte's high bits. A stray continuation
    // byte or a lead of 0xF8 and up gives -1.
    const int extra = lead < 0x80           ? 0
                      : (lead >> 5) == 0x06 ? 1
                      : (lead >> 4) == 0x0E ? 2
                      : (lead >> 3) == 0x1E ? 3
                                            : -1;
    // This rejects both a bad lead and a sequence cut short by the end of the text; i < size, so
    // the subtraction cannot wrap.
    if (extra < 0 || utf8.size() - i < static_cast<size_t>(extra) + 1) return {};
    // 0x3F >> extra keeps the lead's payload bits: 5 bits for two-byte, 4 for three-byte and 3 for
    // four-byte sequences.
    uint32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const uint8_t next = static_cast<uint8_t>(utf8[i + k]);
      if ((next & 0xC0) != 0x80) return {};
      cp = (cp << 6) | (next & 0x3F);
    }
    static constexpr uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, for example 0xC0 0x80 decoding to 0, and values beyond U+10FFFF or
    // in the surrogate range.
    if (cp < kMinForLength[extra] || !ValidCodePoint(cp)) return {};
    out.push_back(static_cast<wchar_t>(cp));
    i += 1 + extra;
  }
  return out;
}
