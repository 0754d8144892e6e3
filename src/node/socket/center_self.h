// Frames the center addresses to the node itself: keep-alive, log-off,
// system configuration, organisation and server lists, user and
// organisation changes: the center's per-command table. The router calls it
// for every frame the center addresses to the node. Socket thread only.
#pragma once

#include <cstdint>

#include "node/socket/frame_walk.h"
#include "protocol/pkg.h"

class Router;

// True when a frame the center link delivers to the node is the center's
// own: its sender is no user or administrator id and it carries no route
// entry of a client's listener (login, online, mobile, administrator). A
// client's frame that the center passes on to this node always has one.
bool FromCenterItself(const uint8_t* frame, const PkgHeader& h);

// Handles one whole frame whose receiver is this node. Returns
// route::kFrameDone when it was handled or dropped, route::kFrameClose when
// it could not be read (the caller drops it and keeps the link), and
// route::kFrameRetry when it cannot be taken now. A command that is not the
// center's own (FromCenterItself) is dropped and counted; file frames are
// not commands of the center and keep their own checks.
route::FrameVerdict HandleCenterSelfFrame(Router& router, const uint8_t* frame, const PkgHeader& h);
