// The operator API's settings: the TLS certificate chain and private key of
// the API port, the SHA-256 digest of its bearer token, and how long a drain
// spreads the clients' log-offs. The API is on only when the certificate,
// the key and the digest are all set; the files are read and checked here,
// at start, so that a bad one stops the start with a line naming its key.
// Main thread, during start-up.
#pragma once

#include <json/json.h>

#include <array>
#include <cstdint>
#include <string>

inline constexpr const char* kApiCertKey = "api_cert";
inline constexpr const char* kApiKeyKey = "api_key";
inline constexpr const char* kApiTokenKey = "api_token_sha256";
inline constexpr const char* kDrainSecondsKey = "drain_seconds";

inline constexpr uint32_t kDefaultDrainSeconds = 30;
inline constexpr uint32_t kMaxDrainSeconds = 3600;
// A PEM file larger than this is not a certificate chain or a key.
inline constexpr size_t kMaxPemBytes = 256 * 1024;

struct ApiSettings {
  std::string cert_pem;                    // certificate chain, PEM text
  std::string key_pem;                     // private key, PEM text
  std::array<uint8_t, 32> token_digest{};  // SHA-256 of the bearer token
  bool has_digest = false;
  uint32_t drain_seconds = kDefaultDrainSeconds;

  // All three are set: the API port speaks HTTPS.
  bool Enabled() const { return !cert_pem.empty() && !key_pem.empty() && has_digest; }
  // Some but not all three are set (worth a warning: the API stays off).
  bool Partial() const {
    return !Enabled() && (!cert_pem.empty() || !key_pem.empty() || has_digest);
  }
};

// Reads the four keys of `doc` into `out`. A relative file name is taken
// from `program_dir` (ending in "/"). False with a one-line reason naming
// the key when a set key is unreadable or malformed: a file that cannot be
// read, is not PEM, holds no certificate or an unusable (e.g. encrypted)
// key, a key that does not belong to the certificate, a digest that is not
// 64 hexadecimal characters, a drain time that is not a number from 0 to 3600.
bool ReadApiSettings(const Json::Value& doc, const std::string& program_dir, ApiSettings& out,
                     std::string& error);

// Parses 64 hexadecimal characters (either case) into `out`.
bool ParseTokenDigest(const std::string& text, std::array<uint8_t, 32>& out);
