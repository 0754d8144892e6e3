// Frames the center addresses to the node itself: keep-alive, log-off,
// system configuration, organisation and server lists, user and
// organisation changes. Kept apart from the link's login and routing so
// that each handler stays a few lines.
#pragma once

#include <cstdint>

#include "node/socket/routing.h"
#include "protocol/pkg.h"

// Handles one whole frame whose receiver is this node. Returns
// route::kFrameDone when it was handled or dropped, route::kFrameClose when
// it could not be read (the caller drops it and keeps the link), and
// route::kFrameRetry when it cannot be taken now.
int HandleCenterSelfFrame(const SocketServers& servers, const uint8_t* frame, const PkgHeader& h);
