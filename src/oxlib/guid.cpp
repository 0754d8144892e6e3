// The GUID record: creation from libuuid and digests, text forms, ordering.
#include "oxlib/guid.h"

#include <uuid/uuid.h>

#include <cstring>
#include <utility>

#include "oxlib/digest.h"
#include "oxlib/text.h"

namespace {

// Each caller passes 16 bytes, a uuid_t or an MD5 digest, and their hex form fills the 32
// characters exactly. The zero bytes and the flag keep their defaults.
OxGuid FromHex(const void* bytes, size_t len) {
  OxGuid guid;
  HexEncodeInto(bytes, len, guid.text, sizeof guid.text, true);
  return guid;
}

}  // namespace

// Equality and ordering look only at the 32 characters. A hex GUID and a digest with the same
// bytes are therefore equal even though their flags differ.
bool OxGuid::operator==(const OxGuid& other) const { return GuidCompare(*this, other) == 0; }

bool OxGuid::operator<(const OxGuid& other) const { return GuidCompare(*this, other) < 0; }

OxGuid NewGuid() {
  uuid_t id;
  uuid_generate(id);
  return FromHex(id, sizeof id);
}

OxGuid GuidFromMd5(const void* data, size_t len) {
  Md5Digest digest = Md5(data, len);
  return FromHex(digest.data(), digest.size());
}

// SHA-256 yields 32 bytes, exactly the size of `text`. The raw digest is stored without encoding
// and may hold zero or non-printable bytes.
OxGuid GuidFromSha256(const void* data, size_t len) {
  Sha256Digest digest = Sha256(data, len);
  OxGuid guid;
  memcpy(guid.text, digest.data(), sizeof guid.text);
  guid.is_digest = 1;
  return guid;
}

bool GuidFromText(OxGuid& out, std::string_view text) {
  // Clearing first means a rejected text leaves an empty GUID. Any 32 bytes are accepted, whether
  // hex or not.
  out = OxGuid{};
  if (text.size() != kGuidChars) return false;
  memcpy(out.text, text.data(), kGuidChars);
  return true;
}

bool GuidFromText(OxGuid& out, std::wstring_view text) {
  std::string narrow;
  if (!NarrowFromWide(text, narrow)) {
    out = OxGuid{};
    return false;
  }
  return GuidFromText(out, narrow);
}

std::string GuidToText(const OxGuid& guid) {
  if (GuidIsEmpty(guid)) return {};
  return std::string(guid.text, kGuidChars);
}

std::wstring GuidToTextW(const OxGuid& guid) {
  // Byte-wise widening: a raw digest is not valid multibyte text, and the hex
  // form converts the same either way.
  std::string text = GuidToText(guid);
  std::wstring out(text.size(), L'\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
  return out;
}

// A raw digest counts as empty only when all 32 of its bytes are zero.
bool GuidIsEmpty(const OxGuid& guid) {
  for (char c : guid.text) {
    if (c != 0) return false;
  }
  return true;
}

int GuidCompare(const OxGuid& a, const OxGuid& b) { return memcmp(a.text, b.text, kGuidChars); }

bool GuidEqualsText(const OxGuid& guid, std::string_view text) {
  return text.size() == kGuidChars && memcmp(guid.text, text.data(), kGuidChars) == 0;
}

void GuidSwap(OxGuid& a, OxGuid& b) { std::swap(a, b); }
