// The two symmetric ciphers of the wire format over libcrypto: AES-128 in CBC
// mode with zero padding and the program's fixed IV (packet and file
// encryption), and Blowfish in ECB mode (mobile frames, friend pair keys).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using AesKey = std::array<uint8_t, 16>;

// Pads the `len` bytes at `buf` with zero bytes to the next multiple of 16 and
// encrypts them in place. Returns the padded length, or 0 (buffer untouched)
// when that exceeds `capacity`, when `len` is 0, or when the cipher fails.
size_t AesEncrypt(const AesKey& key, uint8_t* buf, size_t len, size_t capacity);

// Decrypts `len` bytes in place (padding is left as it is). Returns `len`, or
// 0 when `len` is 0 or not a multiple of 16, or when the cipher fails.
size_t AesDecrypt(const AesKey& key, uint8_t* buf, size_t len);

// Encrypts / decrypts each 8-byte block of `buf` in place under a Blowfish key
// of `key_len` bytes (only the first 72 are used). False, buffer untouched,
// when `len` is not a multiple of 8 or the key is empty.
bool BlowfishEncrypt(const uint8_t* key, size_t key_len, uint8_t* buf, size_t len);
bool BlowfishDecrypt(const uint8_t* key, size_t key_len, uint8_t* buf, size_t len);
