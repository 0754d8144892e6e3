// Administration packets: JSON forms of the console login, the user-content
// record and the registration list, and the value conversions the JSON
// member visitors share.
#include "protocol/pkg_admin.h"

#include "protocol/pkg_fields.h"

namespace {

// One value as the member "v" of an object, so that the member conversions
// of the JSON form apply to array elements too.
Json::Value Holder(const Json::Value& v) {
  Json::Value holder(Json::objectValue);
  holder["v"] = v;
  return holder;
}

}  // namespace

uint64_t PkgJsonUnsigned(const Json::Value& v) { return JsonU64(Holder(v), "v"); }

std::string PkgJsonText(const Json::Value& v) { return v.isString() ? v.asString() : std::string(); }

// The record's fields are listed in UserContentCommon::Fields, whose order is
// the wire order; the JSON form names them.
void UserContentToJson(const UserContentCommon& uc, Json::Value& out) {
  out["mask"] = uc.mask;
  JsonPutId32(out, "guid", uc.guid);
  out["rowid"] = uc.rowid;
  out["sender"] = uc.sender;
  out["sendt"] = uc.sendt;
  out["begin"] = uc.begin;
  out["end"] = uc.end;
  out["alarm"] = uc.alarm;
  out["repeat"] = uc.repeat;
  JsonPutWide(out, "title", uc.title);
  out["unread"] = uc.unread;
  out["unsign"] = uc.unsign;
}

void UserContentFromJson(UserContentCommon& uc, const Json::Value& in) {
  uc.mask = static_cast<uint16_t>(JsonU64(in, "mask"));
  JsonGetId32(in, "guid", uc.guid);
  uc.rowid = JsonU32(in, "rowid");
  uc.sender = JsonU32(in, "sender");
  uc.sendt = JsonU32(in, "sendt");
  uc.begin = JsonU32(in, "begin");
  uc.end = JsonU32(in, "end");
  uc.alarm = JsonU32(in, "alarm");
  uc.repeat = JsonU32(in, "repeat");
  uc.title = JsonWide(in, "title");
  uc.unread = JsonText(in, "unread");
  uc.unsign = JsonText(in, "unsign");
}

void PcsPkg_Admin_Login::ToJson(Json::Value& out) const {
  out["ver"] = ver;
  out["account"] = account.substr(0, kMaxAccount);
  JsonPutHex(out, "pwd", pwd, sizeof pwd);
  out["time"] = Json::UInt64(time);
  out["rand"] = rand;
}

void PcsPkg_Admin_Login::FromJson(const Json::Value& in) {
  ver = JsonU32(in, "ver");
  account = JsonText(in, "account");
  JsonGetHex(in, "pwd", pwd, sizeof pwd);
  time = JsonU64(in, "time");
  rand = JsonText(in, "rand");
}

void PcsPkg_AdminWeb_Reg::ToJson(Json::Value& out) const {
  out["ver"] = h.ver;
  out["ret"] = ret;
  out["method"] = method;
  out["i"] = PkgJsonValueOf(regs);
}

void PcsPkg_AdminWeb_Reg::FromJson(const Json::Value& in) {
  h.ver = static_cast<uint8_t>(JsonU64(in, "ver"));
}
