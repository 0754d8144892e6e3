// Read rules shared by the listeners: buffer sizing for frame cutting and
// the small helpers around it.
#include "node/socket/read_rules.h"

#include "oxlib/log.h"

namespace route {

namespace {
// A close-after-send deadline that lies long in the past.
constexpr int64_t kLongAgo = 1;
}  // namespace

ReadPrep PrepareReadBuffer(UVTcp& conn, uint32_t max_frame, OxLogFile* detail_log) {
  UVBuff* buf = conn.read_buf();
  if (buf == nullptr) return ReadPrep::kClose;
  const uint32_t pending = buf->ReadLen();
  if (pending < static_cast<uint32_t>(kPkgHeaderSize)) return ReadPrep::kWait;
  const uint8_t* p = buf->ReadPtr();
  const uint32_t need = (uint32_t{p[0]} << 8) | p[1];
  if (need > max_frame) {
    if (detail_log != nullptr) {
      detail_log->Log("frame of %u bytes over the bound %u, socket:%llu closed", need, max_frame,
                    static_cast<unsigned long long>(conn.id()));
    }
    return ReadPrep::kClose;
  }
  if (need > buf->Capacity()) {
    return conn.ReplaceReadBuffer(need) ? ReadPrep::kWait : ReadPrep::kClose;
  }
  // The listener still sees the incomplete frame (its header may already
  // close the connection); what it leaves is kept in a buffer that fits it.
  if (need > pending) conn.KeepRoomFor(static_cast<uint16_t>(need));
  return ReadPrep::kReady;
}

bool StoppedAtWholeFrame(UVTcp& conn, uint32_t used) {
  UVBuff* buf = conn.read_buf();
  if (buf == nullptr || buf->ReadLen() <= used) return false;
  const int rest = static_cast<int>(buf->ReadLen() - used);
  return PkgNextFrame(buf->ReadPtr() + used, rest) > 0;
}

void CloseAfterSend(UVTcp& conn) { conn.CloseAfterSend(kLongAgo); }

int FrameBodyLength(const PkgHeader& h) {
  const int ext = (h.mark & kMarkExt) != 0 ? kPkgExtSize : 0;
  return static_cast<int>(h.len) - kPkgHeaderSize - ext - static_cast<int>(h.tail_len);
}


}  // namespace route
