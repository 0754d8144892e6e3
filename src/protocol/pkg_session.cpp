// Session packets: the parts of their bodies that are more than a field list
// (relay credential, ping signatures, the login's per-pack random text and
// its version mapping).
#include "protocol/pkg_session.h"

#include <cstring>

#include "oxlib/keys.h"
#include "oxlib/text.h"

namespace {

constexpr size_t kLoginRandChars = 32;

}  // namespace

Md5Digest PingSignature(uint32_t sender) { return Md5(PingSignText(sender)); }

// ---- relay login ----

void PcsRelay_Login::SetCredential() {
  Md5Digest d = MakeOKey(h.s, relay_no);
  std::memcpy(digest, d.data(), sizeof digest);
}

bool PcsRelay_Login::CredentialOk() const { return CheckOKey(h.s, relay_no, digest); }

bool PcsRelay_Login::Acceptable() const {
  return (kind == kRelayKindA || kind == kRelayKindB) && CredentialOk();
}

// ---- pings ----

template <class K, uint8_t Cmd>
int PkgSignedPing<K, Cmd>::PackBody(uint8_t* out, int cap) {
  if (!key.empty()) {
    Md5Digest d = PingSignature(this->h.s);
    std::memcpy(sign, d.data(), sizeof sign);
  }
  return PkgFieldsKind<K, Cmd, 1>::PackBody(out, cap);
}

template <class K, uint8_t Cmd>
int PkgSignedPing<K, Cmd>::UnpackBody(const uint8_t* in, int len) {
  int r = PkgFieldsKind<K, Cmd, 1>::UnpackBody(in, len);
  if (r > 0 && !key.empty()) {
    Md5Digest d = PingSignature(this->h.s);
    if (std::memcmp(sign, d.data(), sizeof sign) != 0) this->h.s = 0;
  }
  return r;
}

template class PkgSignedPing<PcsRelay_Ping, 0>;
template class PkgSignedPing<PccPkg_Ping, 0>;

// ---- client login ----

int PcsPkg_UserLogin::PackBody(uint8_t* out, int cap) {
  rand = RandomString(kLoginRandChars);
  return PkgFieldsKind::PackBody(out, cap);
}

int PcsPkg_UserLogin::UnpackBody(const uint8_t* in, int len) {
  int r = PkgFieldsKind::UnpackBody(in, len);
  if (r <= 0) return r;
  if (h.ver == 1) {
    os = "win";
    arch = "x64";
    bits = 64;
  } else if (os == "Windows") {
    os = "win";
  } else if (os == "Debian") {
    os = "deb";
  }
  return r;
}
