// What the development center and the command-line client agree on beyond
// the node: where the account, password digest, user id and session ticket
// travel inside the login packets the node forwards undecoded, the result
// codes.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/pkg_session.h"

namespace devkit {

// Results of the login answers (user, online and administrator logins) and
// of message acknowledgements.
constexpr uint8_t kDevOk = 0;
constexpr uint8_t kDevRefused = 1;   // wrong account, password or ticket
constexpr uint8_t kDevOffline = 2;   // acknowledgement: the receiver is not online

// Field use, for reference by both sides:
//  PcsPkg_UserLogin      f3 account, f10 SHA-256 of the password
//  PcsPkg_UserLoginR     result, f3 reason text, f5 user id, f6 the node's
//                        identifier (keeper of what is uploaded), f21 ticket,
//                        servers: one entry naming the node (id) and its
//                        online and UDP ports
//  PcsPkg_Online_Login   header s and f2 user id, f6 ticket
//  PcsPkg_Online_LoginR  result, f3 the node's id (keep-alives go to it)
//  PPkg_MsgR             result, xid, guid and f4 = id of the acknowledged message
//  PcsPkg_Admin_Login    account, pwd SHA-256 of the password
//  PcsPkg_Admin_LoginR   ret, uid the administrator id, center the node's id,
//                        str reason text
constexpr size_t kTicketBytes = 16;

}  // namespace devkit
