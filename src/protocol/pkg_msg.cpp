// Message packets: binary and JSON forms of the message and its content
// records, message ids and summaries, and the smaller message kinds.
#include "protocol/pkg_msg.h"

#include <utility>

#include "protocol/json_form.h"
#include "protocol/pkg_fields.h"

namespace {

template <class T>
constexpr bool kIsText = std::is_same_v<T, std::string>;
template <class T>
constexpr bool kIsWide = std::is_same_v<T, std::wstring>;

// Writes an Each(v) list as JSON members of `o`.
struct JsonOutVisitor {
  // Target object; members are added or overwritten by key.
  Json::Value& o;
  template <class T>
  void operator()(const char* key, const T& v) {
    // 8-byte integers keep their full width as UInt64; narrower integer fields are written through
    // Json::UInt.
    if constexpr (std::is_integral_v<T> && sizeof(T) == 8) o[key] = Json::UInt64(v);
    else if constexpr (std::is_integral_v<T>) o[key] = Json::UInt(v);
    else if constexpr (kIsText<T>) o[key] = v;
    else if constexpr (kIsWide<T>) JsonPutWide(o, key, v);
    else if constexpr (std::is_same_v<T, OxGuid>) JsonPutId32(o, key, v);
    else if constexpr (std::is_same_v<T, PkgSessionId>) JsonPutSid(o, key, v);
    else if constexpr (std::is_same_v<T, OxAddr>) JsonPutAddr(o, key, v);
    else static_assert(sizeof(T) == 0, "field type without a JSON form");
  }
  // Local members do appear in JSON, unlike the wire form, where MsgWireVisitor::Local does
  // nothing.
  template <class T>
  void Local(const char* key, const T& v) { (*this)(key, v); }
  void IdList(const char* key, const std::vector<uint32_t>& ids) { o[key] = PkgRecverText(ids); }
};

// Reads an Each(v) list from the JSON members of `o` (missing members read
// as 0 or empty).
struct JsonInVisitor {
  const Json::Value& o;
  template <class T>
  void operator()(const char* key, T& v) {
    // Every integer is read as 64 bits and then narrowed, so an unsigned T keeps only the low
    // bits: 300 read into a uint8_t field gives 44.
    if constexpr (std::is_integral_v<T>) v = static_cast<T>(JsonU64(o, key));
    else if constexpr (kIsText<T>) v = JsonText(o, key);
    else if constexpr (kIsWide<T>) v = JsonWide(o, key);
    else if constexpr (std::is_same_v<T, OxGuid>) JsonGetId32(o, key, v);
    else if constexpr (std::is_same_v<T, PkgSessionId>) JsonGetSid(o, key, v);
    else if constexpr (std::is_same_v<T, OxAddr>) JsonGetAddr(o, key, v);
    else static_assert(sizeof(T) == 0, "field type without a JSON form");
  }
  // Local members are read back from JSON as well.
  template <class T>
  void Local(const char* key, T& v) { (*this)(key, v); }
  void IdList(const char* key, std::vector<uint32_t>& ids) {
    PkgRecverFromText(JsonText(o, key), ids);
  }
};

// Each(v) of a record or kind for a const object: the JSON writer only reads.
template <class R>
void EachToJson(const R& r, Json::Value& o) {
  JsonOutVisitor v{o};
  // Each is non-const because the same list also drives the readers; the cast lets it run on a
  // const record.
  const_cast<R&>(r).Each(v);
}

template <class R>
void EachFromJson(R& r, const Json::Value& o) {
  JsonInVisitor v{o};
  r.Each(v);
}

template <size_t... I>
MsgContent ContentOf(uint8_t type, std::index_sequence<I...>) {
  MsgContent out;
  // Alternative 0 is monostate; every other one names its type.
  static_cast<void>(((std::variant_alternative_t<I + 1, MsgContent>::kType == type
                          ? (out.emplace<I + 1>(), true)
                          : false) ||
                     ...));
  return out;
}

bool HasRecord(const MsgContent& c) { return !std::holds_alternative<std::monostate>(c); }

// Gives 0 for monostate; no content type uses 0.
uint8_t TypeOf(const MsgContent& c) {
  return std::visit(
      [](const auto& rec) -> uint8_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(rec)>, std::monostate>) {
          return 0;
        } else {
          return std::decay_t<decltype(rec)>::kType;
        }
      },
      c);
}

// Runs `fn(record)` on the record held, if any.
template <class Fn>
void WithRecord(MsgContent& c, Fn&& fn) {
  std::visit(
      [&](auto& rec) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(rec)>, std::monostate>) fn(rec);
      },
      c);
}

constexpr char kContentKey[] = "content";

}  // namespace

// ---- message ids ----

uint64_t MsgIdGenerator::Next(int64_t now) {
  // Times up to the epoch give 0 and leave the counter untouched.
  if (now <= kMsgIdEpoch) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  // A new second restarts the count, so the first id in each second ends in 1.
  if (now != second_) {
    second_ = now;
    counter_ = 0;
  }
  ++counter_;
  // The shift binds tighter than |. For now = kMsgIdEpoch + 10, the first call gives (10 << 32) |
  // 1.
  return static_cast<uint64_t>(now - kMsgIdEpoch) << 32 | counter_;
}

// Drops the low 32 counter bits.
int64_t MsgIdTime(uint64_t id) { return static_cast<int64_t>(id >> 32) + kMsgIdEpoch; }

uint64_t MsgIdLowest(int64_t t) {
  // The low half is 0, below every id Next hands out for `t`, since those start at 1. This makes
  // it a lower bound for a range of ids.
  return t <= kMsgIdEpoch ? 0 : static_cast<uint64_t>(t - kMsgIdEpoch) << 32;
}

MsgContent MsgContentOf(uint8_t type) {
  // Minus one, because monostate has no kType.
  return ContentOf(type, std::make_index_sequence<std::variant_size_v<MsgContent> - 1>());
}

// ---- PPkg_Msg ----

int PPkg_Msg::PackBody(uint8_t* out, int cap) {
  h.ver = 1;
  // A held record overrides `type`. With no record, a `type` without a layout (0 or an unknown
  // number) is written as header fields only.
  if (HasRecord(content)) {
    type = TypeOf(content);
  } else if (HasRecord(MsgContentOf(type))) {
    return 0;  // a layout without its record: nothing sound to write
  }
  if (auto* text = std::get_if<MsgText>(&content)) MsgUpdateImageBit(*text);
  PkgCursor c(out, cap);
  PkgWriteIo io{c};
  MsgWireVisitor<PkgWriteIo> v{io};
  // Header fields go before the record, the same order UnpackBody reads them in.
  Each(v);
  WithRecord(content, [&](auto& rec) { rec.Each(v); });
  return c.result();
}

int PPkg_Msg::UnpackBody(const uint8_t* in, int len) {
  // Only version 1 is read; any other version gives 0.
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  PkgReadIo io{c};
  MsgWireVisitor<PkgReadIo> v{io};
  Each(v);
  // The record is chosen by the `type` just read, and its fields continue from the same cursor.
  content = MsgContentOf(type);
  WithRecord(content, [&](auto& rec) { rec.Each(v); });
  // On a cursor failure, `send_time` is left unchanged.
  if (c.result() < 0) return -1;
  send_time = MsgIdTime(id);
  return c.result();
}

void PPkg_Msg::ToJson(Json::Value& out) const {
  out["pkg_ver"] = h.ver;
  out["pkg_sender"] = h.s;
  out["pkg_mark"] = h.mark;
  EachToJson(*this, out);
  // "content" is written only when a record is held.
  std::visit(
      [&](const auto& rec) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(rec)>, std::monostate>) {
          Json::Value obj(Json::objectValue);
          EachToJson(rec, obj);
          out[kContentKey] = std::move(obj);
        }
      },
      content);
}

void PPkg_Msg::FromJson(const Json::Value& in) {
  // "pkg_ver", "pkg_sender" and "pkg_mark" repeat the header, which is
  // authoritative (its sender is the one a server checked): not read back.
  EachFromJson(*this, in);
  content = MsgContentOf(type);
  // A non-object input gives the record a null value, so its fields read as missing.
  const Json::Value& rec_json = in.isObject() ? in[kContentKey] : Json::Value::nullSingleton();
  // Which record is read is decided by the `type` read from JSON just above.
  WithRecord(content, [&](auto& rec) { EachFromJson(rec, rec_json); });
  send_time = MsgIdTime(id);
}

// ---- summaries ----

namespace {

// Widens each char of the label one by one, so only ASCII labels come out as written: "Poke"
// becomes L"Poke".
std::wstring Labelled(const char* label, std::wstring_view tail) {
  std::wstring out;
  for (const char* p = label; *p; ++p) out.push_back(static_cast<wchar_t>(*p));
  out += tail;
  return out;
}

struct SummaryOf {
  std::wstring operator()(const std::monostate&) const { return {}; }
  // The summary of a text message is the marked-up text, unchanged.
  std::wstring operator()(const MsgText& r) const { return r.text; }
  std::wstring operator()(const MsgMention&) const { return Labelled("Someone @ me", {}); }
  std::wstring operator()(const MsgPoke&) const { return Labelled("Poke", {}); }
  std::wstring operator()(const MsgPicture& r) const { return Labelled("Picture:", r.name); }
  std::wstring operator()(const MsgOfflineFile& r) const {
    return Labelled("Offline file:", r.name);
  }
  std::wstring operator()(const MsgFile& r) const { return Labelled("File:", r.name); }
  std::wstring operator()(const MsgFolder& r) const { return Labelled("Dir:", r.name); }
  std::wstring operator()(const MsgSound& r) const { return Labelled("Sound file:", r.name); }
  std::wstring operator()(const MsgVideo& r) const { return Labelled("Video file:", r.name); }
  std::wstring operator()(const MsgTransDone& r) const {
    return Labelled("Transfer file finished:", GuidToTextW(r.tid));
  }
  std::wstring operator()(const MsgRevoke& r) const {
    return Labelled("Revoke:", GuidToTextW(r.msg_guid));
  }
  // MsgPlain, MsgRef and MsgOrgNotice fall here and give an empty summary. A new record derived
  // from MsgFile without its own overload would also land here, since this exact-match template
  // beats the base-class overload.
  template <class Other>
  std::wstring operator()(const Other&) const { return {}; }
};

}  // namespace

std::wstring MsgSummary(const PPkg_Msg& msg) { return std::visit(SummaryOf{}, msg.content); }

void MsgUpdateImageBit(MsgText& text) {
  // This is a case-sensitive search for "<img " including the space, so "<IMG " does not set the
  // bit.
  if (text.text.find(L"<img ") != std::wstring::npos) {
    text.bits |= kMsgBitImage;
  } else {
    text.bits &= ~kMsgBitImage;
  }
}

// ---- the smaller kinds ----

template <class K, uint8_t Cmd>
void MsgFieldsKind<K, Cmd>::ToJson(Json::Value& out) const {
  // The cast to K runs the concrete kind's Each list.
  EachToJson(static_cast<const K&>(*this), out);
}

template <class K, uint8_t Cmd>
void MsgFieldsKind<K, Cmd>::FromJson(const Json::Value& in) {
  EachFromJson(static_cast<K&>(*this), in);
}

// The member templates are defined in this file, so only these three kinds get ToJson and
// FromJson. A new kind must be added here.
template class MsgFieldsKind<PPkg_MsgR, kCmdMsgR>;
template class MsgFieldsKind<PPkg_MsgWeb, kCmdMsgWeb>;
template class MsgFieldsKind<PPkg_MsgWebR, kCmdMsgWebR>;

void PPkg_SysMsg::ToJson(Json::Value& out) const { EachToJson(*this, out); }

void PPkg_SysMsg::FromJson(const Json::Value& in) {
  EachFromJson(*this, in);
  // "pwd" and "nopop" are outside the Each list, so ToJson never writes them.
  pwd = JsonText(in, "pwd");
  nopop = JsonU32(in, "nopop");
}

void PPkg_SysMsg::BeforePack() {
  Json::Value obj(Json::objectValue);
  ToJson(obj);
  // If conversion fails, an empty string is sent as the body.
  if (!PkgJsonToText(obj, text)) text.clear();
}

void PPkg_SysMsg::AfterUnpack() {
  Json::Value obj;
  PkgJsonFromText(text, obj);  // a text that does not parse reads as defaults
  // A non-object result is replaced by an empty object, so every member reads as its default.
  FromJson(obj.isObject() ? obj : Json::Value(Json::objectValue));
}
