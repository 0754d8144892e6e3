// AES-128-CBC (zero padding, fixed IV) and Blowfish-ECB over libcrypto.
#include "oxlib/cipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "oxlib/keys.h"

// OpenSSL 3 moved Blowfish into the legacy provider, which a fresh machine
// does not load for EVP. The low-level key schedule and block calls need no
// provider, so they are used here with their deprecation notices silenced.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>

namespace {

constexpr size_t kAesBlock = 16;
constexpr size_t kBlowfishBlock = 8;
constexpr size_t kBlowfishMaxKey = 72;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Runs AES-128-CBC over whole blocks in place; `len` is a multiple of 16.
bool AesRun(const AesKey& key, uint8_t* buf, size_t len, bool encrypt) {
  if (len > INT_MAX) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), kAesIv.data(),
                        encrypt ? 1 : 0) != 1) {
    return false;
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int out_len = 0;
  if (EVP_CipherUpdate(ctx.get(), buf, &out_len, buf, static_cast<int>(len)) != 1) return false;
  int final_len = 0;
  if (EVP_CipherFinal_ex(ctx.get(), buf + out_len, &final_len) != 1) return false;
  return static_cast<size_t>(out_len + final_len) == len;
}

bool BlowfishRun(const uint8_t* key, size_t key_len, uint8_t* buf, size_t len, int mode) {
  if (len % kBlowfishBlock != 0 || key == nullptr || key_len == 0) return false;
  BF_KEY schedule;
  BF_set_key(&schedule, static_cast<int>(std::min(key_len, kBlowfishMaxKey)), key);
  for (size_t off = 0; off < len; off += kBlowfishBlock) {
    BF_ecb_encrypt(buf + off, buf + off, &schedule, mode);
  }
  OPENSSL_cleanse(&schedule, sizeof schedule);
  return true;
}

}  // namespace

size_t AesEncrypt(const AesKey& key, uint8_t* buf, size_t len, size_t capacity) {
  if (len == 0) return 0;
  size_t padded = (len + kAesBlock - 1) / kAesBlock * kAesBlock;
  if (padded > capacity) return 0;
  memset(buf + len, 0, padded - len);
  return AesRun(key, buf, padded, true) ? padded : 0;
}

size_t AesDecrypt(const AesKey& key, uint8_t* buf, size_t len) {
  if (len == 0 || len % kAesBlock != 0) return 0;
  return AesRun(key, buf, len, false) ? len : 0;
}

bool BlowfishEncrypt(const uint8_t* key, size_t key_len, uint8_t* buf, size_t len) {
  return BlowfishRun(key, key_len, buf, len, BF_ENCRYPT);
}

bool BlowfishDecrypt(const uint8_t* key, size_t key_len, uint8_t* buf, size_t len) {
  return BlowfishRun(key, key_len, buf, len, BF_DECRYPT);
}

#pragma GCC diagnostic pop
