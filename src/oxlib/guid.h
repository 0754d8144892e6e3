// The 36-byte GUID record that identifies nodes, the center, organisations and
// stored objects: 32 characters (normally upper-case hex digits, or a raw
// SHA-256 digest), three zero bytes, and a flag byte marking the raw form.
// Copied, compared and stored as it is; used as a map key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr size_t kGuidChars = 32;

struct OxGuid {
  char text[32] = {};
  uint8_t zero[3] = {};
  uint8_t is_digest = 0;  // 1 when `text` holds a raw 32-byte digest

  bool operator==(const OxGuid& other) const;
  bool operator<(const OxGuid& other) const;
};
static_assert(sizeof(OxGuid) == 36);

// A new random (or, without a random source, time-based) GUID as 32 upper-case
// hex digits.
OxGuid NewGuid();

// MD5 of the bytes as 32 upper-case hex digits.
OxGuid GuidFromMd5(const void* data, size_t len);

// The raw SHA-256 digest of the bytes; `is_digest` set.
OxGuid GuidFromSha256(const void* data, size_t len);

// Clears `out`, then copies `text` if it is exactly 32 characters long (wide
// text converted to narrow first). False, `out` empty, otherwise.
bool GuidFromText(OxGuid& out, std::string_view text);
bool GuidFromText(OxGuid& out, std::wstring_view text);

// The 32 characters, or an empty string for an empty GUID.
std::string GuidToText(const OxGuid& guid);
std::wstring GuidToTextW(const OxGuid& guid);

// True when all 32 characters are zero bytes.
bool GuidIsEmpty(const OxGuid& guid);

// Byte-wise comparison of the 32 characters: <0, 0 or >0.
int GuidCompare(const OxGuid& a, const OxGuid& b);

// False unless `text` has exactly 32 characters equal to the GUID's.
bool GuidEqualsText(const OxGuid& guid, std::string_view text);

void GuidSwap(OxGuid& a, OxGuid& b);
