// Session packets: the parts of their bodies that are more than a field list
// (relay credential, ping signatures, the login's per-pack random text and
// its version mapping).
#include "protocol/pkg_session.h"

#include <cstring>

#include "oxlib/keys.h"
#include "oxlib/text.h"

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
void PkgSignedPing<K, Cmd>::BeforePack() {
  if (key.empty()) return;
  Md5Digest d = PingSignature(this->h.s);
  std::memcpy(sign, d.data(), sizeof sign);
}

template <class K, uint8_t Cmd>
void PkgSignedPing<K, Cmd>::AfterUnpack() {
  if (key.empty()) return;
  Md5Digest d = PingSignature(this->h.s);
  if (std::memcmp(sign, d.data(), sizeof sign) != 0) this->h.s = 0;
}

template class PkgSignedPing<PcsRelay_Ping, 0>;
template class PkgSignedPing<PccPkg_Ping, 0>;

// ---- client login ----

void PcsPkg_UserLogin::BeforePack() { rand = RandomString(kLoginRandChars); }

void PcsPkg_UserLogin::AfterUnpack() {
  if (h.ver == 1) {
    os = "win";
    arch = "x64";
    bits = 64;
  } else if (os == "Windows") {
    os = "win";
  } else if (os == "Debian") {
    os = "deb";
  }
}
