// Frames the center addresses to the node itself: keep-alive, log-off,
// system configuration, organisation and server lists, user and
// organisation changes: the center's per-command table. The router calls it
// for every frame the center addresses to the node. Socket thread only.
#pragma once

#include <cstdint>

#include "protocol/pkg.h"

class Router;

// Handles one whole frame whose receiver is this node. Returns
// route::kFrameDone when it was handled or dropped, route::kFrameClose when
// it could not be read (the caller drops it and keeps the link), and
// route::kFrameRetry when it cannot be taken now.
int HandleCenterSelfFrame(Router& router, const uint8_t* frame, const PkgHeader& h);
