// JSON form of packets: header and trailer objects, member conventions and
// the compact text form.
#include "protocol/json_form.h"

#include <algorithm>
#include <limits>

#include "oxlib/fs.h"
#include "oxlib/text.h"
#include "protocol/pkg_fields.h"

namespace {

constexpr char kHeaderKey[] = "h";
constexpr char kTrailerKey[] = "t";
constexpr char kRecverSep = ';';

// The member when it is present and not null, else null.
const Json::Value* Member(const Json::Value& obj, const char* key) {
  // Json::Value::find is used rather than operator[] so that a lookup on a const value never
  // inserts the key.
  if (!obj.isObject()) return nullptr;
  const Json::Value* v = obj.find(key, key + std::char_traits<char>::length(key));
  return v != nullptr && !v->isNull() ? v : nullptr;
}

// Members can be added to a null or object value only (jsoncpp throws for
// any other), and read from an object only.
bool Writable(const Json::Value& obj) { return obj.isNull() || obj.isObject(); }

// Lower-case hex is accepted too, though JsonPutHex writes only upper case.
int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

// ---- header and trailer ----

void PkgHeaderToJson(const PPkg& pkg, Json::Value& obj) {
  if (!Writable(obj)) return;
  Json::Value h(Json::objectValue);
  h["cmd"] = pkg.h.cmd;
  h["ver"] = pkg.h.ver;
  h["mark"] = pkg.h.mark;
  h["s"] = pkg.h.s;
  h["r"] = pkg.h.r;
  // Any existing "h" member is replaced as a whole.
  obj[kHeaderKey] = std::move(h);
}

void PkgHeaderFromJson(PPkg& pkg, const Json::Value& obj) {
  const Json::Value* h = Member(obj, kHeaderKey);
  if (h == nullptr) return;
  // The static_cast keeps only the low bits, so a "cmd" of 300 reads as 44.
  pkg.h.cmd = static_cast<uint8_t>(JsonU32(*h, "cmd"));
  pkg.h.ver = static_cast<uint8_t>(JsonU32(*h, "ver"));
  pkg.h.mark = static_cast<uint16_t>(JsonU32(*h, "mark"));
  pkg.h.s = JsonU32(*h, "s");
  pkg.h.r = JsonU32(*h, "r");
}

void PkgTrailerToJson(const PPkg& pkg, Json::Value& obj) {
  // An empty trailer (wire size 0) adds no "t" member at all, so the JSON carries no empty trailer
  // object.
  if (pkg.t.WireSize() == 0 || !Writable(obj)) return;
  Json::Value t(Json::objectValue);
  t["wnd"] = Json::UInt64(pkg.t.wnd);
  if (pkg.t.wnd != 0) t["msg"] = pkg.t.msg;
  if (!pkg.t.recver.empty()) t["recver"] = PkgRecverText(pkg.t.recver);
  obj[kTrailerKey] = std::move(t);
}

void PkgTrailerFromJson(PPkg& pkg, const Json::Value& obj) {
  const Json::Value* t = Member(obj, kTrailerKey);
  if (t == nullptr) return;
  pkg.t.wnd = JsonU64(*t, "wnd");
  // msg is zeroed when wnd is 0, so a stale msg never survives next to a zero window.
  pkg.t.msg = pkg.t.wnd != 0 ? JsonU32(*t, "msg") : 0;
  // PkgRecverFromText clears the list first, so a trailer text with no digits leaves an empty
  // list.
  PkgRecverFromText(JsonText(*t, "recver"), pkg.t.recver);
}

bool PkgTrailerFromText(PPkg& pkg, std::string_view text) {
  pkg.t.Clear();
  Json::Value obj;
  const JsonRead read = ReadJsonText(obj, text);
  // A text that parses to something else still returns true, leaving the trailer empty from the
  // Clear above.
  if (read == JsonRead::kParsed) PkgTrailerFromJson(pkg, obj);
  return read != JsonRead::kTooDeep;
}

std::string PkgRecverText(std::span<const uint32_t> ids) {
  return JoinUIntList(ids.first(std::min(ids.size(), kMaxRecvers)), kRecverSep);
}

void PkgRecverFromText(std::string_view text, std::vector<uint32_t>& out) {
  constexpr uint64_t kMaxId = std::numeric_limits<uint32_t>::max();
  out.clear();
  size_t i = 0;
  // Scanning stops once kMaxRecvers ids are kept; any later numbers are ignored. ";12;x34;;5"
  // gives 12, 34, 5.
  while (i < text.size() && out.size() < kMaxRecvers) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    uint64_t value = 0;
    bool too_large = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      value = value * 10 + static_cast<uint64_t>(text[i] - '0');
      if (value > kMaxId) {
        too_large = true;
        // Clamping to 2^32 means the next step, at most 2^32 * 10 + 9, still fits in 64 bits, so
        // any run of digits is skipped without wrapping around.
        value = kMaxId + 1;  // keeps the product from overflowing
      }
    }
    if (!too_large) out.push_back(static_cast<uint32_t>(value));
  }
}

// ---- member conventions ----

void JsonPutWide(Json::Value& obj, const char* key, std::wstring_view value) {
  obj[key] = WideToUtf8(value);
}

std::wstring JsonWide(const Json::Value& obj, const char* key) {
  return Utf8ToWide(JsonText(obj, key));
}

void JsonPutId32(Json::Value& obj, const char* key, const OxGuid& value) {
  obj[key] = GuidToText(value);
}

void JsonGetId32(const Json::Value& obj, const char* key, OxGuid& value) {
  GuidFromText(value, JsonText(obj, key));
}

void JsonPutAddr(Json::Value& obj, const char* key, const OxAddr& value) {
  obj[key] = AddrToText(value);
}

void JsonGetAddr(const Json::Value& obj, const char* key, OxAddr& value) {
  TextToAddr(JsonText(obj, key), value);
}

void JsonPutSid(Json::Value& obj, const char* key, const PkgSessionId& value) {
  obj[key] = value.ToText();
}

void JsonGetSid(const Json::Value& obj, const char* key, PkgSessionId& value) {
  value.FromText(JsonText(obj, key));
}

void JsonPutHex(Json::Value& obj, const char* key, const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  obj[key] = text;
}

void JsonGetHex(const Json::Value& obj, const char* key, uint8_t* bytes, size_t n) {
  const std::string text = JsonText(obj, key);
  // The bytes are zeroed before the checks, so every failure path leaves zeros.
  std::fill(bytes, bytes + n, uint8_t{0});
  if (text.size() != 2 * n) return;
  // Decoding goes into a temporary so that a bad digit halfway through leaves the bytes all zero
  // rather than half filled.
  std::vector<uint8_t> decoded(n);
  for (size_t i = 0; i < n; ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return;
    decoded[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::copy(decoded.begin(), decoded.end(), bytes);
}

// ---- text form ----

bool PkgJsonToText(const Json::Value& value, std::string& out, const AesKey* key) {
  return JsonToString(out, value, key, false);
}

bool PkgJsonFromText(std::string_view text, Json::Value& out, const AesKey* key) {
  if (JsonFromString(out, text, key)) return true;
  // A failed parse may have filled `out` in part; it is reset to null so that callers never see a
  // partial value.
  out = Json::Value();
  return false;
}

// ---- whole packets ----

bool PkgBodyToJson(const PPkg& pkg, Json::Value& obj) {
  const PkgJsonOps* ops = PkgJsonOpsOf(pkg);
  if (ops == nullptr || !Writable(obj)) return false;
  ops->to_json(pkg, obj);
  return true;
}

bool PkgBodyFromJson(PPkg& pkg, const Json::Value& obj) {
  const PkgJsonOps* ops = PkgJsonOpsOf(pkg);
  if (ops == nullptr || !obj.isObject()) return false;
  ops->from_json(pkg, obj);
  return true;
}

bool PkgToJson(const PPkg& pkg, Json::Value& obj) {
  // Both checks are made before anything is written, so that a failure never leaves a header
  // without its body.
  if (PkgJsonOpsOf(pkg) == nullptr || !Writable(obj)) return false;
  PkgHeaderToJson(pkg, obj);
  PkgBodyToJson(pkg, obj);
  PkgTrailerToJson(pkg, obj);
  return true;
}

bool PkgFromJson(PPkg& pkg, const Json::Value& obj) {
  // Header, body and trailer are read in the same order as PkgToJson writes them; the checks up
  // front keep the packet untouched on failure.
  if (PkgJsonOpsOf(pkg) == nullptr || !obj.isObject()) return false;
  PkgHeaderFromJson(pkg, obj);
  PkgBodyFromJson(pkg, obj);
  PkgTrailerFromJson(pkg, obj);
  return true;
}
