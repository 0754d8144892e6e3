// The file service's side of the socket thread's listeners: how the online,
// administrator and center listeners take file-transfer frames (control 113,
// data 114, removal 118) and hand them to the file thread, forward them to
// the node that keeps the file or answer them; how packets coming back from
// the file thread are sent; and how a data piece whose write completed goes
// back to the file thread. The listeners and the router call these from
// their per-cmd tables, so that the transfer rules live in one place; the
// other listeners, the center and the file service are reached through the
// router. What the socket side decides about a request (the store path a
// client may use, after the permission check) travels with it in its
// process record. Socket thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "uv/tcp_server.h"
#include "node/socket/frame_walk.h"
#include "protocol/pkg.h"
#include "uv/buffer.h"

class FramedListener;
class Router;

// True for the commands handled here: 113, 114 and 118.
bool IsFileCmd(uint8_t cmd);

// Frame-handler results are those of route::WalkFrames: kFrameClose closes
// the connection, kFrameRetry leaves the frame buffered (the file service
// cannot take it now), kFrameDone consumes it.

// A bound PC client's frame for the node with cmd 113, 114 or 118 (`uid` is
// the bound user, who becomes the sender).
route::FrameVerdict OnlineFileFrame(Router& router, UVTcpSrvClient* conn, uint32_t uid,
                    const uint8_t* frame, const PkgHeader& h);

// An administrator console's frame with cmd 113 or 118.
route::FrameVerdict AdminFileFrame(Router& router, UVTcpSrvClient* conn, const uint8_t* frame,
                   const PkgHeader& h);

// A frame the center addresses to the node with cmd 113, 114 or 118. A
// frame that cannot be read gives kFrameClose (the link drops it).
route::FrameVerdict CenterFileFrame(Router& router, const uint8_t* frame, const PkgHeader& h);

// An answer from the center on its way back to a client (route kind 2) or a
// console (8) through this node: file answers (113 fetch answers, 114 fetch
// pieces) are also given to the file service, which keeps a copy. The frame
// itself is not changed.
// `routed` is the frame as read for back-routing: only an answer whose last
// route entry names this node and the online (2) or administrator (8)
// listener is tapped.
void TapFileAnswer(Router& router, const PPkg& routed, const uint8_t* frame,
                   const PkgHeader& h);

// Packets from the file thread for each listener (cross-thread delivery), with
// the listener they are for. Return the packet when it is not a file packet
// (the caller disposes of it), else null: the packet was sent, kept by its
// write, parked or released.
std::unique_ptr<PPkg> OnlineFilePkgProcess(Router& router, FramedListener& online,
                                           std::unique_ptr<PPkg> pkg);
std::unique_ptr<PPkg> AdminFilePkgProcess(Router& router, FramedListener& admin,
                                          std::unique_ptr<PPkg> pkg);
std::unique_ptr<PPkg> MobileFilePkgProcess(Router& router, FramedListener& mobile,
                                           std::unique_ptr<PPkg> pkg);
std::unique_ptr<PPkg> CenterFilePkgProcess(Router& router, FramedListener& link,
                                           std::unique_ptr<PPkg> pkg);

// A write completed: a data piece goes back to the file service, which
// sends the next batch of its transfer when the write succeeded and ends the
// transfer otherwise. Other owners are left in `buf`.
void FileWriteDone(Router& router, UVBuff& buf, bool ok);

// A file packet that will not be sent any more (abandoned after parking).
void DisposeFilePacket(Router& router, std::unique_ptr<PPkg> pkg);
