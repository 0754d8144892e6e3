// Digests, checksums and text encodings over libcrypto and two local tables.
#include "oxlib/digest.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "oxlib/keys.h"
#include "oxlib/text.h"

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// CryptoInit and CryptoCleanup share this flag. Because they use exchange, only the first of
// several calls to either one acts.
std::atomic<bool> g_crypto_ready{false};

template <typename Digest>
Digest EvpDigest(const EVP_MD* md, const void* data, size_t len) {
  Digest out{};
  unsigned int n = 0;
  EVP_Digest(data, len, out.data(), &n, md, nullptr);
  return out;
}

// Entry i is i << 8 taken through eight left shifts, XORing 0x1021 whenever bit 15 was set before
// the shift. r may grow past 16 bits and the cast keeps the low 16. For i = 1: 0x100 reaches
// 0x8000 after seven shifts, the eighth gives 0x11021, and the entry is 0x1021.
constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 8;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1;
    table[i] = static_cast<uint16_t>(r);
  }
  return table;
}

// Entry i runs eight right shifts, XORing 0xEDB88320 whenever the low bit was set. For i = 1 the
// first step gives 0xEDB88320, and the entry ends as 0x77073096.
constexpr std::array<uint32_t, 256> MakeCrc32Table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    table[i] = r;
  }
  return table;
}

// Both tables are built at compile time, so no setup runs before the first checksum and the data
// never changes.
constexpr auto kCrc16Table = MakeCrc16Table();
constexpr auto kCrc32Table = MakeCrc32Table();

// 0-9 for digits, 10-35 for letters of either case, 0 for anything else.
uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 10);
  return 0;
}

// "7f" gives 7 * 16 + 15 = 127. "zz" gives 35 * 16 + 35 = 595, which the cast keeps as 83.
uint8_t HexPair(const char* p) { return static_cast<uint8_t>(HexValue(p[0]) * 16 + HexValue(p[1])); }

struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A base64 filter pushed onto a memory BIO; `source` null makes a writable
// memory sink, otherwise a read-only view of `source`.
BioPtr Base64Chain(bool multiline, const std::string* source) {
  // If the memory BIO cannot be made, the filter is freed here because nothing owns it yet. Once
  // pushed, BioFree's BIO_free_all releases the whole chain.
  BIO* b64 = BIO_new(BIO_f_base64());
  if (b64 == nullptr) return nullptr;
  BIO* mem = source == nullptr ? BIO_new(BIO_s_mem())
                               : BIO_new_mem_buf(source->data(), static_cast<int>(source->size()));
  if (mem == nullptr) {
    BIO_free(b64);
    return nullptr;
  }
  // Without this flag the filter breaks encoded output into lines and expects line breaks when
  // decoding.
  if (!multiline) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  return BioPtr(BIO_push(b64, mem));
}

// Supplies the '=' that senders commonly drop. Only base64 characters count
// towards the 4-character quantum: line breaks of multi-line input would
// otherwise shift the count and corrupt the last group. The padding goes in
// front of the trailing line break, and multi-line input gets one if it lacks
// it, because the filter drops an unterminated last line.
std::string PadBase64(std::string_view text, bool multiline) {
  // "QQ\n" has the body "QQ" with two characters, so "QQ==\n" is what gets decoded. Multi-line
  // "QUJD" without a break becomes "QUJD\n".
  size_t end = text.find_last_not_of("\r\n");
  std::string_view body = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
  size_t chars = 0;
  for (char c : body) chars += (c == '\r' || c == '\n') ? 0 : 1;
  std::string out(body);
  if (chars % 4 == 2) out += "==";
  if (chars % 4 == 3) out += "=";
  std::string_view tail = text.substr(body.size());
  // Single-line input without a tail stays as it is. Text made only of line breaks has an empty
  // body and is passed on unchanged.
  out += tail.empty() && multiline && !body.empty() ? std::string_view("\n") : tail;
  return out;
}

}  // namespace

void CryptoInit() {
  // exchange returns the previous value, so a later caller sees true and returns before
  // initializing again.
  if (g_crypto_ready.exchange(true)) return;
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_ADD_ALL_DIGESTS,
                      nullptr);
}

void CryptoCleanup() {
  // OPENSSL_cleanup runs only while the flag set by CryptoInit is still up, and lowering it makes
  // a second cleanup do nothing.
  if (g_crypto_ready.exchange(false)) OPENSSL_cleanup();
}

Md5Digest Md5(const void* data, size_t len) { return EvpDigest<Md5Digest>(EVP_md5(), data, len); }
Md5Digest Md5(std::string_view text) { return Md5(text.data(), text.size()); }
Md5Digest Md5(std::wstring_view text) { return Md5(ToNarrow(text)); }

Sha256Digest Sha256(const void* data, size_t len) {
  return EvpDigest<Sha256Digest>(EVP_sha256(), data, len);
}
Sha256Digest Sha256(std::string_view text) { return Sha256(text.data(), text.size()); }
Sha256Digest Sha256(std::wstring_view text) { return Sha256(ToNarrow(text)); }

std::string HexEncode(const void* data, size_t len, bool upper) {
  // The string is sized exactly, so HexEncodeInto fills every character. The byte 0xAB gives "AB"
  // or "ab".
  std::string out(len * 2, '0');
  HexEncodeInto(data, len, out.data(), out.size(), upper);
  return out;
}

void HexEncodeInto(const void* data, size_t len, char* out, size_t n, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // With an odd n the last character of out stays untouched. For example, n = 5 writes the digits
  // of two bytes into out[0..3].
  size_t count = std::min(len, n / 2);
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
}

std::string HexDecode(std::string_view text) {
  // Integer division drops an odd last character, so "ABC" decodes to the single byte 0xAB.
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(HexPair(&text[2 * i]));
  return out;
}

int HexDecode(std::string_view text, uint8_t* out, size_t capacity) {
  size_t count = text.size() / 2;
  // capacity is checked before any write, so a -1 result leaves out untouched.
  if (capacity < count) return -1;
  for (size_t i = 0; i < count; ++i) out[i] = HexPair(&text[2 * i]);
  return static_cast<int>(count);
}

std::string Base64Encode(std::string_view data, bool multiline) {
  BioPtr chain = Base64Chain(multiline, nullptr);
  // The size check keeps the cast to int for BIO_write from overflowing.
  if (!chain || data.size() > INT32_MAX) return {};
  if (!data.empty() && BIO_write(chain.get(), data.data(), static_cast<int>(data.size())) <= 0) {
    return {};
  }
  // Flushing makes the filter emit its buffered last group and padding into the memory BIO.
  if (BIO_flush(chain.get()) != 1) return {};
  char* out = nullptr;
  // The encoded text lives in the memory BIO under the filter, reached through BIO_next.
  long n = BIO_get_mem_data(BIO_next(chain.get()), &out);
  return n > 0 ? std::string(out, static_cast<size_t>(n)) : std::string();
}

std::string Base64Decode(std::string_view text, bool multiline) {
  std::string source = PadBase64(text, multiline);
  if (source.size() > INT32_MAX) return {};
  BioPtr chain = Base64Chain(multiline, &source);
  if (!chain) return {};
  // Four characters decode to at most three bytes, and the extra three bytes leave room beyond
  // that bound. The loop therefore ends when reads stop returning data.
  std::string out(source.size() / 4 * 3 + 3, '\0');
  size_t total = 0;
  while (total < out.size()) {
    int n = BIO_read(chain.get(), out.data() + total, static_cast<int>(out.size() - total));
    // A read of 0 or less, at end of input or on a decode error, stops the loop, and what was read
    // so far is kept.
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  out.resize(total);
  return out;
}

uint16_t Crc16(const void* data, size_t len) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Crc16 starts from 0 and applies no final XOR, unlike Crc32.
  uint16_t h = 0;
  for (size_t i = 0; i < len; ++i) {
    // The table is indexed by the input byte XOR the low byte of h, and h shifts right: the
    // LSB-first update over the MSB-first table.
    h = static_cast<uint16_t>(kCrc16Table[(bytes[i] ^ h) & 0xFF] ^ (h >> 8));
  }
  return h;
}

uint32_t Crc32(const void* data, size_t len) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The register starts at all ones and is inverted at the end, so empty input gives 0.
  uint32_t h = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; ++i) h = kCrc32Table[(bytes[i] ^ h) & 0xFF] ^ (h >> 8);
  return ~h;
}

Md5Digest MakeOKey(uint32_t a, uint32_t b) { return Md5(RelayCredText(a, b)); }

bool CheckOKey(uint32_t a, uint32_t b, const uint8_t* digest) {
  Md5Digest expected = MakeOKey(a, b);
  // CRYPTO_memcmp takes the same time wherever the bytes differ. digest must point to at least 16
  // bytes.
  return CRYPTO_memcmp(expected.data(), digest, expected.size()) == 0;
}
