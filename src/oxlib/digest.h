// Digests, checksums and encodings: MD5 and SHA-256 over libcrypto, the two
// table-driven checksums of the wire format, hexadecimal and base64 text, and
// the relay credential digest (OKey).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using Md5Digest = std::array<uint8_t, 16>;
using Sha256Digest = std::array<uint8_t, 32>;

// Loads libcrypto's error strings, ciphers and digests once per process; a
// second call does nothing. Called by the process entry only.
void CryptoInit();
// Releases what CryptoInit set up, if it ran.
void CryptoCleanup();

// MD5 of `len` bytes, of a narrow string, or of a wide string converted to
// narrow text first (a failed conversion digests the empty text).
Md5Digest Md5(const void* data, size_t len);
Md5Digest Md5(std::string_view text);
Md5Digest Md5(std::wstring_view text);

// SHA-256, with the same three input forms as Md5.
Sha256Digest Sha256(const void* data, size_t len);
Sha256Digest Sha256(std::string_view text);
Sha256Digest Sha256(std::wstring_view text);

// Two hexadecimal digits per byte, upper or lower case.
std::string HexEncode(const void* data, size_t len, bool upper);
// Writes the digits of at most n/2 bytes into `out` (n characters, no
// terminator is written).
void HexEncodeInto(const void* data, size_t len, char* out, size_t n, bool upper);

// Decodes pairs of characters; a character counts 0-9 for digits, 10-35 for
// the letters A-Z / a-z and 0 for anything else, and each byte is
// first * 16 + second kept to 8 bits. An odd last character is ignored.
std::string HexDecode(std::string_view text);
// Buffer form: writes text.size() / 2 bytes into `out`; returns that count,
// or -1 when `capacity` is smaller.
int HexDecode(std::string_view text, uint8_t* out, size_t capacity);

// Standard base64; without `multiline` one line without breaks, with it lines
// of 64 characters each ending in '\n'.
std::string Base64Encode(std::string_view data, bool multiline);
// Decodes standard base64 (with `multiline`, lines ending in '\n'); missing
// '=' padding is supplied on a copy, counting base64 characters only. Input
// that decodes to nothing gives an empty result.
std::string Base64Decode(std::string_view text, bool multiline);

// The wire checksum: the MSB-first table of polynomial 0x1021 applied with the
// LSB-first update, starting from 0 ("abc" gives 0xC390).
uint16_t Crc16(const void* data, size_t len);

// Standard reflected CRC-32 ("abc" gives 0x352441C2).
uint32_t Crc32(const void* data, size_t len);

// MD5 of the relay credential text printed with `a` and `b`.
Md5Digest MakeOKey(uint32_t a, uint32_t b);
// True when the 16 bytes at `digest` equal MakeOKey(a, b).
bool CheckOKey(uint32_t a, uint32_t b, const uint8_t* digest);
