// The shared default keys and the validation of their text forms.
#include "oxlib/keys.h"

#include <cstdio>

#include "oxlib/digest.h"

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Stores the reason only when the caller asked for one and always returns false, so each check can
// return its result directly.
bool Fail(std::string* error, std::string reason) {
  if (error != nullptr) *error = std::move(reason);
  return false;
}

}  // namespace

ProtocolKeys DefaultProtocolKeys() {
  return ProtocolKeys{kDefaultPacketKey, kDefaultMobileKey, std::string(kDefaultPairKey)};
}

bool ParseHexKey(std::string_view text, std::array<uint8_t, 16>& out, std::string* error) {
  // Every character is checked before HexDecode runs, so a rejected text leaves `out` as it was.
  if (text.size() != kHexKeyChars) {
    return Fail(error, "must be 32 hexadecimal characters, got " + std::to_string(text.size()));
  }
  for (char c : text) {
    if (!IsHexDigit(c)) return Fail(error, "contains a character that is not hexadecimal");
  }
  HexDecode(text, out.data(), out.size());
  return true;
}

bool ParsePairKey(std::string_view text, std::string& out, std::string* error) {
  if (text.size() != kPairKeyChars) {
    return Fail(error, "must be 8 characters, got " + std::to_string(text.size()));
  }
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return Fail(error, "must be printable ASCII characters");
  }
  out.assign(text);
  return true;
}

std::string RelayCredText(uint32_t sender, uint32_t relay_no) {
  char buf[64];
  // The longest result is 35 characters: two ten-digit values in the template. The 64-byte buffer
  // never truncates, so `n` is the full length. For example, sender 7 and relay 2 print as
  // relay-cred:7:2:v1, 17 characters.
  int n = snprintf(buf, sizeof buf, kRelayCredFormat, sender, relay_no);
  return std::string(buf, static_cast<size_t>(n));
}

std::string PingSignText(uint32_t sender) {
  char buf[64];
  int n = snprintf(buf, sizeof buf, kPingSignFormat, sender);
  return std::string(buf, static_cast<size_t>(n));
}
