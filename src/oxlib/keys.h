// The fixed values every party of the protocol shares (IV, credential and
// signature templates, UDP mask) and the three keys a node may override in its
// configuration (packet key, mobile frame key, pair-key text). There is no
// process-wide key: the node keeps the keys in force in its context and hands
// them to whatever packs or reads; tools use the shared defaults. Pure values
// and functions, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oxlib/cipher.h"

// Defaults of the configuration keys "packet_key", "mobile_key", "pair_key".
inline constexpr std::string_view kDefaultPacketKeyHex = "3a91c4e25f0b7d6813a4f2c95e07b81d";
inline constexpr std::string_view kDefaultMobileKeyHex = "a5d2173c9e4b06f1d83a6e25c07b94e1";
inline constexpr std::string_view kDefaultPairKey = "pK8#wQ2z";

// 32 hexadecimal characters (either case) as 16 bytes, at compile time.
constexpr std::array<uint8_t, 16> HexKeyBytes(std::string_view hex) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return static_cast<uint8_t>(c - 'A' + 10);
  };
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < out.size() && 2 * i + 1 < hex.size(); ++i) {
    out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

// The AES-128-CBC initialisation vector used by every AES call.
inline constexpr AesKey kAesIv = {0x7c, 0x2e, 0x91, 0x5a, 0xb3, 0xd0, 0x4f, 0x68,
                                  0xe1, 0x9a, 0x2c, 0x57, 0xb4, 0x0d, 0x63, 0xf8};

// printf forms: relay credential / OKey (header `s`, then `relay_no`) and the
// ping signature (header `s`); the digest is the MD5 of the printed text.
inline constexpr const char* kRelayCredFormat = "relay-cred:%u:%u:v1";
inline constexpr const char* kPingSignFormat = "ping-sign:%u:v1";

// XOR-ed into the low byte of the trailing check word of every UDP datagram.
inline constexpr uint8_t kUdpCheckMask = 0xA7;

inline constexpr size_t kHexKeyChars = 32;
inline constexpr size_t kPairKeyChars = 8;

inline constexpr AesKey kDefaultPacketKey = HexKeyBytes(kDefaultPacketKeyHex);
inline constexpr std::array<uint8_t, 16> kDefaultMobileKey = HexKeyBytes(kDefaultMobileKeyHex);

// The keys in force. `mobile_key` and `pair_key` are Blowfish keys.
struct ProtocolKeys {
  AesKey packet_key;
  std::array<uint8_t, 16> mobile_key;
  std::string pair_key;
};

// The built-in defaults above, decoded.
ProtocolKeys DefaultProtocolKeys();

// Parses a key written as exactly 32 hexadecimal characters (either case).
// False, `out` unchanged and a reason in `*error` (when given) otherwise.
bool ParseHexKey(std::string_view text, std::array<uint8_t, 16>& out, std::string* error);

// Accepts a pair-key text of exactly 8 printable ASCII characters (blank included). False,
// `out` unchanged and a reason in `*error` (when given) otherwise.
bool ParsePairKey(std::string_view text, std::string& out, std::string* error);

// The relay credential and ping signature texts printed with the templates
// above; their MD5 is what travels on the wire.
std::string RelayCredText(uint32_t sender, uint32_t relay_no);
std::string PingSignText(uint32_t sender);
