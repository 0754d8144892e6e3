// The table of packet kinds that have a JSON form, and the JSON forms of the
// session kinds the node sends to mobile clients. Kinds are found by their
// exact dynamic type, so a kind without an entry is never converted through
// an operation it lacks.
#include <algorithm>
#include <cstring>
#include <typeindex>
#include <unordered_map>

#include "oxlib/text.h"
#include "protocol/json_form.h"
#include "protocol/pkg_admin.h"
#include "protocol/pkg_fields.h"
#include "protocol/pkg_friend.h"
#include "protocol/pkg_msg.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_session_records.h"
#include "protocol/pkg_trans.h"

namespace {

// ---- session kinds: keys are the field names ----

void KindToJson(const PcsPkg_Online_ConnectMe& k, Json::Value& o) {
  // Each member is written under a key equal to its name, and KindFromJson below reads the same
  // keys, so renaming a key means changing both functions.
  o["f1"] = k.f1;
  JsonPutAddr(o, "addr", k.addr);
  o["port"] = k.port;
  o["f4"] = k.f4;
  o["f5"] = k.f5;
  o["f6"] = k.f6;
  o["f7"] = k.f7;
  o["f8"] = k.f8;
}

// Narrow members are read as 32-bit values and cast, so an out-of-range number keeps only its low
// bits: a "port" of 70000 becomes 4464.
void KindFromJson(PcsPkg_Online_ConnectMe& k, const Json::Value& o) {
  k.f1 = JsonU32(o, "f1");
  JsonGetAddr(o, "addr", k.addr);
  k.port = static_cast<uint16_t>(JsonU32(o, "port"));
  k.f4 = static_cast<uint16_t>(JsonU32(o, "f4"));
  k.f5 = JsonU32(o, "f5");
  k.f6 = JsonU32(o, "f6");
  k.f7 = static_cast<uint8_t>(JsonU32(o, "f7"));
  k.f8 = static_cast<uint8_t>(JsonU32(o, "f8"));
}

// The wide text goes through JsonPutWide, and KindFromJson reads it back with JsonWide under the
// same key.
void KindToJson(const PPkg_Logoff& k, Json::Value& o) {
  o["uid"] = k.uid;
  o["code"] = k.code;
  o["reason"] = k.reason;
  JsonPutWide(o, "text", k.text);
}

// "code" and "reason" keep only their low 8 bits, so a value of 300 is read as 44.
void KindFromJson(PPkg_Logoff& k, const Json::Value& o) {
  k.uid = JsonU32(o, "uid");
  k.code = static_cast<uint8_t>(JsonU32(o, "code"));
  k.reason = static_cast<uint8_t>(JsonU32(o, "reason"));
  k.text = JsonWide(o, "text");
}

void KindToJson(const PcsPkg_Online_LoginR& k, Json::Value& o) {
  o["result"] = k.result;
  // Like the binary writer, every written answer carries a fresh random text.
  o["rand"] = RandomString(kLoginRandChars);
  o["f3"] = k.f3;
  JsonPutId32(o, "f4", k.f4);
  o["f5"] = k.f5;
  JsonPutId32(o, "f6", k.f6);
  o["f7"] = k.f7;
  o["f8"] = k.f8;
  JsonPutHex(o, "f9", k.f9, sizeof k.f9);
  // f10 is a fixed char array that may have no terminator; strnlen stops at kFixedLen, so a full
  // array gives exactly kFixedLen characters.
  o["f10"] = std::string(k.f10, strnlen(k.f10, PcsPkg_Online_LoginR::kFixedLen));
  o["f11"] = k.f11;
  JsonPutAddr(o, "f12", k.f12);
  o["f13"] = k.f13;
  o["f14"] = k.f14;
  // cfg becomes an array with one object per entry, each filled by the entry's own ToJson; an
  // empty list gives [].
  Json::Value cfg(Json::arrayValue);
  for (const PkgSysCfg& e : k.cfg) {
    Json::Value item(Json::objectValue);
    e.ToJson(item);
    cfg.append(std::move(item));
  }
  o["cfg"] = std::move(cfg);
}

void KindFromJson(PcsPkg_Online_LoginR& k, const Json::Value& o) {
  k.result = static_cast<uint8_t>(JsonU32(o, "result"));
  // The text is kept as received, although writing this kind always replaces it with a fresh
  // random one.
  k.rand = JsonText(o, "rand");
  k.f3 = JsonU32(o, "f3");
  JsonGetId32(o, "f4", k.f4);
  k.f5 = JsonU32(o, "f5");
  JsonGetId32(o, "f6", k.f6);
  k.f7 = JsonU32(o, "f7");
  k.f8 = JsonU32(o, "f8");
  JsonGetHex(o, "f9", k.f9, sizeof k.f9);
  const std::string f10 = JsonText(o, "f10");
  // The array is zeroed before the copy, so a shorter text leaves zeros behind it; copy takes at
  // most kFixedLen characters of a longer one.
  std::fill(std::begin(k.f10), std::end(k.f10), '\0');
  f10.copy(k.f10, PcsPkg_Online_LoginR::kFixedLen);
  k.f11 = JsonU32(o, "f11");
  JsonGetAddr(o, "f12", k.f12);
  k.f13 = static_cast<uint16_t>(JsonU32(o, "f13"));
  k.f14 = static_cast<uint16_t>(JsonU32(o, "f14"));
  // The list is cleared first, so a missing or non-array "cfg" yields an empty list rather than
  // keeping earlier entries.
  k.cfg.clear();
  if (!o.isObject() || !o["cfg"].isArray()) return;
  const Json::Value& cfg = o["cfg"];
  // The wire count is 16 bits; a longer list could not be sent anyway.
  for (Json::ArrayIndex i = 0; i < cfg.size() && k.cfg.size() < 0xFFFF; ++i) {
    k.cfg.emplace_back();
    k.cfg.back().FromJson(cfg[i]);
  }
}

// ---- the table ----

// Kinds with member operations use them; the others use the overloads above.
template <class K>
void ToJsonOf(const PPkg& p, Json::Value& o) {
  // The table keys each entry on the exact dynamic type, so this downcast is reached only for
  // packets whose type is K.
  const K& k = static_cast<const K&>(p);
  // The requires-expression picks the member operation at compile time; kinds without one must
  // have a KindToJson overload or this will not compile.
  if constexpr (requires { k.ToJson(o); }) {
    k.ToJson(o);
  } else {
    KindToJson(k, o);
  }
}

template <class K>
void FromJsonOf(PPkg& p, const Json::Value& o) {
  K& k = static_cast<K&>(p);
  if constexpr (requires { k.FromJson(o); }) {
    k.FromJson(o);
  } else {
    KindFromJson(k, o);
  }
}

// Any members of PkgJsonOps after the two named here take their default initialisers.
template <class K>
std::pair<const std::type_index, PkgJsonOps> Entry() {
  return {std::type_index(typeid(K)), PkgJsonOps{&ToJsonOf<K>, &FromJsonOf<K>}};
}

using OpsTable = std::unordered_map<std::type_index, PkgJsonOps>;

// The function-local static is built once on first use (the language makes that start-up
// thread-safe) and is only read afterwards.
const OpsTable& Table() {
  static const OpsTable table = {
      Entry<PcsPkg_Online_ConnectMe>(),
      Entry<PcsPkg_TransFile>(),
      Entry<PcsPkg_TransData>(),
      Entry<PcsPkg_TransRemove>(),
      Entry<PPkg_Logoff>(),
      Entry<PcsPkg_Online_LoginR>(),
      Entry<PPkg_Msg>(),
      Entry<PPkg_MsgR>(),
      Entry<PPkg_MsgWeb>(),
      Entry<PPkg_MsgWebR>(),
      Entry<PPkg_SysMsg>(),
      Entry<PcsPkg_Admin_Login>(),
      Entry<PcsPkg_Admin_LoginR>(),
      Entry<PcsPkg_Admin_OAUserList>(),
      Entry<PcsPkg_Admin_OADeptList>(),
      Entry<PcsPkg_Admin_OAStaffList>(),
      Entry<PcsPkg_AdminWeb_Online>(),
      Entry<PcsPkg_AdminWeb_Pwd>(),
      Entry<PcsPkg_AdminWeb_Uc>(),
      Entry<PcsPkg_AdminWeb_Group>(),
      Entry<PcsPkg_AdminWeb_Msg>(),
      Entry<PcsPkg_AdminWeb_SysMsg>(),
      Entry<PcsPkg_AdminWeb_List_Online>(),
      Entry<PcsPkg_AdminWeb_List_Uc>(),
      Entry<PcsPkg_AdminWeb_List_Group>(),
      Entry<PcsPkg_AdminWeb_List_SysMsg>(),
      Entry<PcsPkg_AdminWeb_Reg>(),
      Entry<PcsPkg_Online_Friend>(),
  };
  return table;
}

}  // namespace

// The lookup matches only the exact dynamic type: a class derived from a listed kind is not found
// and gets null.
const PkgJsonOps* PkgJsonOpsOf(const PPkg& pkg) {
  const OpsTable& table = Table();
  auto it = table.find(std::type_index(typeid(pkg)));
  // The pointer refers to an element of the static table, which is never changed, so it stays
  // valid for the life of the program.
  return it != table.end() ? &it->second : nullptr;
}
