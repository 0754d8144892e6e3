// The frame rules every framed listener applies: the frame bounds before and
// after a login, read-buffer preparation before frames are cut, the test for
// a walk that stopped at a whole frame, close-after-send and the body length
// a route entry needs. The listener base (framed_listener.h) applies them.
// Socket thread only.
#pragma once

#include <cstdint>

#include "node/socket/frame_walk.h"
#include "protocol/pkg.h"
#include "uv/buffer.h"
#include "uv/tcp.h"

class OxLogFile;

namespace route {

// The largest frame a connection may announce before its login. A login
// carries a handful of short texts (account, random text, platform and
// device names, a password digest), fixed-size ids and addresses, at most
// four endpoints and, from a mobile client, a small JSON object: real ones
// stay under 1 KiB on every listener. 8 KiB leaves room for long names and
// keeps a connection that has proved nothing inside its first read buffer.
constexpr uint32_t kMaxLoginFrame = 8192;
// The largest frame any peer may send (the largest buffer there is).
constexpr uint32_t kMaxFrame = BufferPool::kMaxBufferSize;

// What read-buffer preparation found.
enum class ReadPrep : uint8_t {
  kClose,  // the frame is too long or no buffer could be had
  kWait,   // wait for more bytes
  kReady,  // frames can be cut
};

// Read-buffer preparation before frames are cut: fewer than 20 bytes wait;
// a frame longer than `max_frame` closes the connection; a frame longer than
// the connection's own buffer gets one that fits it (the pending bytes
// carried over) and waits; the bytes of an incomplete frame left in the
// loop's buffer will be kept in a buffer that fits the frame. A frame too
// long gets a line in `detail_log` when one is given.
ReadPrep PrepareReadBuffer(UVTcp& conn, uint32_t max_frame = kMaxFrame,
                      OxLogFile* detail_log = nullptr);

// True when bytes [used, pending) of the read buffer start with a whole frame:
// after a walk that stopped there, a handler could not take it now.
bool StoppedAtWholeFrame(UVTcp& conn, uint32_t used);

// Ends a connection after its last answer: reading stops and it is closed
// once its pending writes are done, at the latest by the next idle sweep.
void CloseAfterSend(UVTcp& conn);

// Length of a frame's body (0 for a header-only frame); such a frame cannot
// be re-framed for forwarding.
int FrameBodyLength(const PkgHeader& h);

}  // namespace route
