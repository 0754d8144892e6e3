// Scripted center: the packets of the center link (login, directory feeds,
// user changes, log-offs, keep-alives), built with the protocol's kinds.
#include <string>

#include "oxlib/address.h"
#include "oxlib/digest.h"
#include "oxlib/guid.h"
#include "protocol/pkg_session_records.h"
#include "devkit/test_center.h"

namespace devkit {
namespace {

// Copies the raw digest bytes into the string, not a hex text.
std::string DigestText(const Sha256Digest& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// TextToAddr's result is not checked, so text it cannot parse yields addr as TextToAddr left it.
OxAddr AddrOf(const std::string& text) {
  OxAddr addr;
  TextToAddr(text, addr);
  return addr;
}

}  // namespace

// The center address is the connection's local IP and the node address is host_. The password goes
// out as the SHA-256 of login.password, and the packet is encrypted with PacketKey.
bool TestCenter::SendLogin(const CenterLogin& login) {
  PnsPkg_Login pkg;
  pkg.h.r = login.receiver;
  pkg.center_ver = login.center_ver;
  GuidFromText(pkg.center_guid, login.center_gid);
  pkg.center_addr = AddrOf(conn_->local_ip());
  pkg.node_id = login.node_id;
  GuidFromText(pkg.node_guid, login.node_gid);
  pkg.node_addr = AddrOf(host_);
  pkg.password = DigestText(Sha256(login.password));
  pkg.echo = login.echo;
  return SendPkg(*conn_, pkg, &PacketKey());
}

// Gives nullopt when no frame arrives in time or the frame does not decode. The key is used only
// when encrypted is set. GUIDs and addresses come back as text.
std::optional<CenterLoginReply> TestCenter::ReceiveLoginReply(bool encrypted, Millis timeout) {
  auto frame = conn_->ReceiveFrame(timeout);
  if (!frame) return std::nullopt;
  PnsPkg_LoginR pkg;
  if (!DecodeFrame(*frame, pkg, encrypted ? &PacketKey() : nullptr)) return std::nullopt;
  CenterLoginReply reply;
  reply.result = pkg.result;
  reply.node_gid = GuidToText(pkg.node_guid);
  reply.echo = pkg.echo;
  reply.center_addr_seen = AddrToText(pkg.center_addr_seen);
  reply.node_addr_local = AddrToText(pkg.node_addr_local);
  return reply;
}

// Success needs an ok result plus an echo and node GUID equal to those sent. Only then is node_id_
// recorded. On failure, error gets the three fields received.
bool TestCenter::Login(const CenterLogin& login, std::string* error) {
  if (!SendLogin(login)) {
    *error = "cannot send the center login";
    return false;
  }
  // The center's login reply is expected to be encrypted.
  auto reply = ReceiveLoginReply(true);
  if (!reply) {
    *error = "no readable encrypted login reply";
    return false;
  }
  if (reply->result != kCenterLoginOk || reply->echo != login.echo ||
      reply->node_gid != login.node_gid) {
    *error = "login reply result " + std::to_string(reply->result) + ", echo '" + reply->echo +
             "', node '" + reply->node_gid + "'";
    return false;
  }
  node_id_ = login.node_id;
  return true;
}

bool TestCenter::SendSysCfg() {
  PcsPkg_SysCfg pkg;
  pkg.method = kListSet;
  PkgSysCfg entry;
  entry.k = "client_ver_custom";
  entry.v = "test";
  pkg.entries.push_back(entry);
  pkg.total = 1;
  return Send(pkg);
}

bool TestCenter::SendOrgList() {
  PcsPkg_OrgList pkg;
  pkg.method = kListSet;
  return Send(pkg);
}

bool TestCenter::SendServerList() {
  PnsPkg_ServerList pkg;
  pkg.method = kListSet;
  return Send(pkg);
}

// Sends in the order config, server list, org list, and stops at the first send that fails.
bool TestCenter::SendDirectory() { return SendSysCfg() && SendServerList() && SendOrgList(); }

namespace {

// The uid is set both in the change and in its user record; mask is 0 and kind is online.
PnsPkg_UserChg UserChangeFor(uint32_t uid, uint8_t action) {
  PnsPkg_UserChg pkg;
  pkg.kind = kUserChgKindOnline;
  pkg.action = action;
  pkg.mask = 0;
  pkg.uid = uid;
  pkg.user.uid = uid;
  return pkg;
}

}  // namespace

bool TestCenter::SendUserOnline(uint32_t uid, uint64_t pc_conn_id, uint8_t pc_status) {
  PnsPkg_UserChg pkg = UserChangeFor(uid, kUserChgOnline);
  pkg.user.pc_status = pc_status;
  pkg.pc_conn = pc_conn_id;
  return Send(pkg);
}

bool TestCenter::SendUserOffline(uint32_t uid) {
  PnsPkg_UserChg pkg = UserChangeFor(uid, kUserChgOffline);
  return Send(pkg);
}

// Gives nullopt for frames of any other command, for frames that do not decode without a key, and
// for kinds other than online.
std::optional<UserChange> ReadUserChange(const Bytes& frame) {
  if (PeekHeader(frame).cmd != PnsPkg_UserChg::kCmd) return std::nullopt;
  PnsPkg_UserChg pkg;
  if (!DecodeFrame(frame, pkg) || pkg.kind != kUserChgKindOnline) return std::nullopt;
  return UserChange{.action = pkg.action,
                    .uid = pkg.uid,
                    .pc_status = pkg.user.pc_status,
                    .r = pkg.h.r,
                    .s = pkg.h.s};
}

bool TestCenter::SendLogoff(uint32_t uid) {
  PPkg_Logoff pkg(uid, kLogoffPlain);
  return Send(pkg);
}

bool TestCenter::SendKeepalive() {
  PnsPkg_Keeplive pkg;
  return Send(pkg);
}

}  // namespace devkit
