// Reading and checking the operator API's settings with OpenSSL's PEM
// readers (the TLS library that serves the port reads the same text later).
#include "node/settings/api_settings.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace {

// Never asks for a pass phrase: an encrypted key cannot be used unattended.
int NoPassphrase(char*, int, int, void*) { return 0; }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

bool ReadSmall(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.clear();
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxPemBytes) return false;
  }
  return !in.bad();
}

std::unique_ptr<BIO, BioFree> TextBio(const std::string& text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string KeyLine(const char* key, const std::string& what) {
  return std::string("configuration key \"") + key + "\" " + what;
}

// A set file key: its name must be text, the file readable and small.
bool ReadPemKey(const Json::Value& doc, const char* key, const std::string& program_dir,
                std::string& pem, std::string& error) {
  if (!doc.isMember(key)) return true;
  const Json::Value& v = doc[key];
  if (!v.isString() || v.asString().empty()) {
    error = KeyLine(key, "must name a PEM file");
    return false;
  }
  std::string path = v.asString();
  if (path.front() != '/') path = program_dir + path;
  if (!ReadSmall(path, pem) || pem.empty()) {
    error = KeyLine(key, "names a file that cannot be read: " + path);
    return false;
  }
  return true;
}

bool CheckPem(const ApiSettings& s, std::string& error) {
  std::unique_ptr<X509, X509Free> cert;
  if (!s.cert_pem.empty()) {
    auto bio = TextBio(s.cert_pem);
    cert.reset(PEM_read_bio_X509(bio.get(), nullptr, &NoPassphrase, nullptr));
    if (!cert) {
      error = KeyLine(kApiCertKey, "holds no PEM certificate");
      return false;
    }
  }
  if (!s.key_pem.empty()) {
    auto bio = TextBio(s.key_pem);
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, nullptr));
    if (!key) {
      error = KeyLine(kApiKeyKey, "holds no unencrypted PEM private key");
      return false;
    }
    if (cert && X509_check_private_key(cert.get(), key.get()) != 1) {
      error = KeyLine(kApiKeyKey, "does not belong to the certificate of \"api_cert\"");
      return false;
    }
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseTokenDigest(const std::string& text, std::array<uint8_t, 32>& out) {
  if (text.size() != 64) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool ReadApiSettings(const Json::Value& doc, const std::string& program_dir, ApiSettings& out,
                     std::string& error) {
  ApiSettings s;
  if (!ReadPemKey(doc, kApiCertKey, program_dir, s.cert_pem, error) ||
      !ReadPemKey(doc, kApiKeyKey, program_dir, s.key_pem, error) || !CheckPem(s, error)) {
    return false;
  }
  if (doc.isMember(kApiTokenKey)) {
    const Json::Value& v = doc[kApiTokenKey];
    if (!v.isString() || !ParseTokenDigest(v.asString(), s.token_digest)) {
      error = KeyLine(kApiTokenKey, "must be 64 hexadecimal characters (the token's SHA-256)");
      return false;
    }
    s.has_digest = true;
  }
  if (doc.isMember(kDrainSecondsKey)) {
    const Json::Value& v = doc[kDrainSecondsKey];
    if (!v.isUInt() || v.asUInt() > kMaxDrainSeconds) {
      error = KeyLine(kDrainSecondsKey, "must be a whole number of seconds from 0 to 3600");
      return false;
    }
    s.drain_seconds = v.asUInt();
  }
  out = std::move(s);
  return true;
}
