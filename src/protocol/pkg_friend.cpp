// Friend packets: the JSON text of the sub-records, the packet's JSON form,
// the friendship check's key fallback and the pair-key derivation.
#include "protocol/pkg_friend.h"

#include "oxlib/cipher.h"
#include "oxlib/digest.h"
#include "oxlib/keys.h"
#include "protocol/json_form.h"
#include "protocol/pkg_fields.h"

namespace {

// A uid member, or `fallback` when the member is absent.
uint32_t UidOr(const Json::Value& in, const char* key, const char* fallback) {
  // The primary key is used when present, otherwise the fallback. When neither is present, or `in`
  // is not an object, the result is 0.
  return JsonU32(in, in.isObject() && in.isMember(key) ? key : fallback);
}

// Most significant byte first: 0x01020304 gives 01 02 03 04.
void PutBigEndian32(uint32_t v, uint8_t* out) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

}  // namespace

void PkgFriendChk::ToJson(Json::Value& out) const {
  out["ver"] = ver;
  out["ret"] = ret;
  out["ask_uid"] = ask_uid;
  out["friend_uid"] = friend_uid;
  out["friend_key"] = friend_key;
}

void PkgFriendChk::FromJson(const Json::Value& in) {
  ver = JsonU32(in, "ver");
  ret = JsonU32(in, "ret");
  ask_uid = UidOr(in, "ask_uid", "ask");
  friend_uid = UidOr(in, "friend_uid", "friend");
  friend_key = JsonText(in, "friend_key");
}

std::string PkgFriendText(const Json::Value& obj) {
  std::string text;
  // A failed conversion yields "" rather than partial text.
  if (!PkgJsonToText(obj, text)) text.clear();
  return text;
}

bool PkgFriendTextToObject(std::string_view text, Json::Value& obj) {
  if (text.empty()) {
    obj = Json::Value(Json::objectValue);
    return true;
  }
  // Valid JSON that is not an object, such as "[1]", returns false, and TextField then fails the
  // read.
  return PkgJsonFromText(text, obj) && obj.isObject();
}

void PcsPkg_Online_Friend::ToJson(Json::Value& out) const {
  out["ret"] = ret;
  out["method"] = method;
  out["type"] = type;
  // WithSubRecord is non-const; the lambda only reads the record, so casting away const here
  // changes nothing.
  const_cast<PcsPkg_Online_Friend&>(*this).WithSubRecord(
      [&out](const char* key, const auto& rec) { out[key] = PkgJsonValueOf(rec); });
}

void PcsPkg_Online_Friend::FromJson(const Json::Value& in) {
  ret = static_cast<uint8_t>(JsonU64(in, "ret"));
  method = static_cast<uint8_t>(JsonU64(in, "method"));
  type = static_cast<uint8_t>(JsonU64(in, "type"));
  static const Json::Value kNull;
  WithSubRecord([&in](const char* key, auto& rec) {
    // A non-object input hands each sub-record a null value instead of indexing it.
    PkgJsonValueTo(in.isObject() ? in[key] : kNull, rec);
  });
}

std::string PkgPairKey(uint32_t a, uint32_t b, std::string_view key_text) {
  if (a == b || key_text.empty()) return {};
  uint8_t block[kPairKeyLen];
  // Smaller id first makes (5, 3) and (3, 5) give the same block, 00 00 00 03 00 00 00 05.
  PutBigEndian32(a < b ? a : b, block);
  PutBigEndian32(a < b ? b : a, block + 4);
  const auto* key = reinterpret_cast<const uint8_t*>(key_text.data());
  // Encrypts the block in place; a cipher failure gives an empty key.
  if (!BlowfishEncrypt(key, key_text.size(), block, sizeof block)) return {};
  // The length is passed explicitly because the raw key may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(block), sizeof block);
}


std::string PkgPairKeyToText(std::string_view key) {
  // Only an exact 8-byte value is converted, so applying this to a 16-character text leaves it
  // unchanged.
  if (key.size() != kPairKeyLen) return std::string(key);
  return HexEncode(key.data(), key.size(), true);
}

std::string PkgPairKeyFromText(std::string_view text) {
  // Likewise, only a 16-character text is decoded; an 8-byte key passes through unchanged.
  if (text.size() != kPairKeyTextLen) return std::string(text);
  return HexDecode(text);
}
