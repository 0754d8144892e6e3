// Conversions between the node's address record and the socket addresses the
// event loop takes and reports; shared by the TCP and UDP wrappers.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "oxlib/address.h"

// Builds an IPv4 or IPv6 socket address for addr:port. False for any other family.
bool ToSockaddr(const OxAddr& addr, uint16_t port, sockaddr_storage* out);

// Reads an IPv4 or IPv6 socket address; any other family gives an empty
// record and port 0.
void FromSockaddr(const sockaddr* sa, OxAddr* addr, uint16_t* port);

// "address:port", the form error texts use.
std::string AddrPortText(const OxAddr& addr, uint16_t port);
