// Packet base and framing: header and trailer codecs, TCP frames, UDP
// datagrams with their check words, body encryption, the raw pass-through
// packet, frame cutting and the fast raw-frame edits used when routing.
#include "protocol/pkg.h"

#include <atomic>
#include <cstring>

#include "oxlib/digest.h"

namespace {

// fetch_add returns the value before the increment, so the first number handed out is 1 and 0
// stays free for unnumbered datagrams.
std::atomic<uint64_t> g_udp_seq{1};

// 11 bytes: the 8-byte wnd, the 2-byte receiver count and the 1-byte route count.
constexpr int kTrailerFixed = 8 + 2 + 1;  // wnd, receiver count, route count
// 32 bytes: 10-byte prefix, 20-byte header and 2-byte trailing check word.
constexpr int kUdpFixed = kUdpPrefixSize + kPkgHeaderSize + kUdpCheckSize;
constexpr int kMaxWireLen = 65535;

// Big-endian, like every multi-byte field on the wire.
uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v & 0xFF);
}

uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// The 16-byte extension block is present only when the kMarkExt bit is set.
int ExtSize(uint16_t mark) { return (mark & kMarkExt) ? kPkgExtSize : 0; }

void WriteExt(uint8_t* at, uint64_t e1, uint64_t e2) {
  PkgCursor c(at, kPkgExtSize);
  c.PutU64(e1).PutU64(e2);
}

// The datagram's trailing check word for a given leading one.
uint16_t TrailingCheck(uint16_t lead) { return static_cast<uint16_t>(lead ^ kUdpCheckMask); }

}  // namespace

// Relaxed order is enough: the atomic increment alone keeps the numbers distinct.
uint64_t PkgNextUdpSeq() { return g_udp_seq.fetch_add(1, std::memory_order_relaxed); }

// A negative count is treated as zero bytes.
uint16_t PkgChecksum(const uint8_t* p, int n) { return Crc16(p, n > 0 ? static_cast<size_t>(n) : 0); }

// ---- header ----

void PkgHeader::Write(PkgCursor& c) const {
  // Wire layout: len at 0, tail_len 2, mark 4, cmd 6, ver 7, r 8, s 12, body_len 16, ext_len 18,
  // 20 bytes in all; FrameSetReceiver relies on r being at 8.
  c.PutU16(len).PutU16(tail_len).PutU16(mark).PutU8(cmd).PutU8(ver);
  c.PutU32(r).PutU32(s).PutU16(body_len).PutU16(ext_len);
}

bool PkgHeader::Read(PkgCursor& c) {
  c.GetU16(len).GetU16(tail_len).GetU16(mark).GetU8(cmd).GetU8(ver);
  c.GetU32(r).GetU32(s).GetU16(body_len).GetU16(ext_len);
  // A frame must at least hold its header and its trailer.
  return c.ok() && len >= tail_len + kPkgHeaderSize;
}

bool PkgPeekHeader(const uint8_t* frame, int len, PkgHeader& h) {
  PkgCursor c(frame, len);
  return h.Read(c);
}

// ---- trailer ----

int PkgTrailer::WireSize() const {
  // An empty trailer takes no bytes at all; Read is then never called, because tail_len is 0.
  if (wnd == 0 && recver.empty() && routes.empty()) return 0;
  size_t n = recver.size() < kMaxRecvers ? recver.size() : kMaxRecvers;
  size_t m = routes.size() < kMaxRoutes ? routes.size() : kMaxRoutes;
  // Example: wnd set, 3 receivers and one route with a 5-byte text give 11 + 4 + 12 + 20 = 47.
  int64_t size = kTrailerFixed + (wnd != 0 ? 4 : 0) + 4 * static_cast<int64_t>(n);
  for (size_t i = 0; i < m; ++i) size += 15 + static_cast<int64_t>(routes[i].text.size());
  return size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
}

void PkgTrailer::Write(PkgCursor& c) const {
  if (WireSize() == 0) return;
  size_t n = recver.size() < kMaxRecvers ? recver.size() : kMaxRecvers;
  size_t m = routes.size() < kMaxRoutes ? routes.size() : kMaxRoutes;
  c.PutU64(wnd);
  // msg is on the wire only when wnd is non-zero, and Read makes the same test.
  if (wnd != 0) c.PutU32(msg);
  c.PutU16(static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) c.PutU32(recver[i]);
  c.PutU8(static_cast<uint8_t>(m));
  for (size_t i = 0; i < m; ++i) {
    const PkgRoute& e = routes[i];
    c.PutU32(e.node_id).PutU64(e.conn_id).PutU8(e.kind).PutStr(e.text);
  }
}

void PkgTrailer::Read(PkgCursor& c) {
  Clear();
  c.GetU64(wnd);
  if (wnd != 0) c.GetU32(msg);
  uint16_t n = 0;
  c.GetU16(n);
  // The receiver count is checked against the bytes left before resizing, so a large count cannot
  // cause an allocation the frame could not fill.
  if (!c.ok() || n > kMaxRecvers || 4 * static_cast<int>(n) > c.remaining()) {
    c.fail();
    return;
  }
  recver.resize(n);
  for (auto& id : recver) c.GetU32(id);
  uint8_t m = 0;
  c.GetU8(m);
  // A route count up to 255 is resized directly; a short text read fails the cursor, and the check
  // below empties the lists.
  routes.resize(m);
  for (auto& e : routes) c.GetU32(e.node_id).GetU64(e.conn_id).GetU8(e.kind).GetStr(e.text);
  // Both lists are emptied on failure, while wnd and msg keep what was read.
  if (!c.ok()) {
    recver.clear();
    routes.clear();
  }
}

void PkgTrailer::Clear() {
  wnd = 0;
  msg = 0;
  recver.clear();
  routes.clear();
}

// ---- PPkg ----

PPkg::PPkg(const PPkg& other)
    : h(other.h),
      t(other.t),
      dgram(other.dgram ? std::make_unique<PkgDatagram>(*other.dgram) : nullptr) {}

void PPkg::init(uint8_t cmd, uint8_t ver) {
  h = PkgHeader{};
  h.cmd = cmd;
  h.ver = ver;
  ext1 = ext2 = 0;
  t.Clear();
  dgram.reset();
  deadline = -1;
  attached.reset();
}

// The base body is empty, so framing a plain PPkg returns 0.
int PPkg::PackBody(uint8_t*, int) { return 0; }
int PPkg::UnpackBody(const uint8_t*, int) { return 0; }

void PPkg::MakeReply() {
  // Swapping receiver and sender lets an answer go back to whoever sent the request.
  h.mark |= kMarkReply;
  std::swap(h.r, h.s);
}

bool PPkg::AddRoute(uint32_t node_id, uint64_t conn_id, uint8_t kind, std::string text) {
  if (t.routes.size() >= kMaxRoutes) return false;
  t.routes.push_back(PkgRoute{node_id, conn_id, kind, std::move(text)});
  return true;
}

// A negative cap is passed to the body writer as 0; the encrypter may use kCipherBlock bytes past
// cap, which the callers keep free as padding room.
int PPkg::PackBodyAt(uint8_t* out, int cap, const AesKey* key) {
  int b = PackBody(out, cap < 0 ? 0 : cap);
  if (b <= 0 || key == nullptr) return b;
  size_t padded = AesEncrypt(*key, out, static_cast<size_t>(b),
                             static_cast<size_t>(cap + kCipherBlock));
  return padded == 0 ? 0 : static_cast<int>(padded);
}

int PPkg::PackTcp(uint8_t* out, int cap, const AesKey* key) {
  int tail = t.WireSize();
  int ext = ExtSize(h.mark);
  int pad = key ? kCipherBlock : 0;
  int fixed = kPkgHeaderSize + ext + tail;
  // When cap cannot even hold the fixed parts, the body writer gets capacity 0 at the buffer start
  // and only reports its need.
  int b = PackBodyAt(out + (cap >= fixed ? kPkgHeaderSize + ext : 0), cap - fixed - pad, key);
  // The body's need is turned into the frame's: a body needing 100 bytes, with 20 fixed and 16
  // padding, gives -136.
  if (b < 0) return b - fixed - pad;
  if (b == 0) return 0;
  if (fixed + b > kMaxWireLen) return -(fixed + b);
  h.tail_len = static_cast<uint16_t>(tail);
  h.len = static_cast<uint16_t>(fixed + b);
  // The trailer follows the body, and the header is written last because len is known only now.
  PkgCursor tc(out + kPkgHeaderSize + ext + b, tail);
  t.Write(tc);
  if (ext) WriteExt(out + kPkgHeaderSize, ext1, ext2);
  PkgCursor hc(out, kPkgHeaderSize);
  h.Write(hc);
  return h.len;
}

int PPkg::UnpackBodyAt(const uint8_t* body, int len, const AesKey* key) {
  if (key == nullptr) return UnpackBody(body, len);
  // Ciphertext must be whole 16-byte blocks.
  if (len % kCipherBlock != 0) return kBadLength;
  std::vector<uint8_t> plain(body, body + len);
  if (AesDecrypt(*key, plain.data(), plain.size()) != plain.size()) return kBadCheckOrCipher;
  return UnpackBody(plain.data(), len);
}

int PPkg::UnpackAfterHeader(const uint8_t* p, int avail, const AesKey* key) {
  int ext = ExtSize(h.mark);
  if (ext) {
    PkgCursor ec(p, ext);
    ec.GetU64(ext1).GetU64(ext2);
  }
  // The body is what remains after the extension block and the trailer.
  int body_len = avail - ext - h.tail_len;
  int r = body_len == 0 ? 0 : UnpackBodyAt(p + ext, body_len, key);
  if (r == kBadLength || r == kBadCheckOrCipher) return r;
  if (r < 0) return kTcpBadBody;
  // A body reader that read nothing leaves the packet rejected with no trailer, and the call still
  // counts as a success.
  if (r == 0) {
    h.mark |= kMarkRejected;
    h.tail_len = 0;
    t.Clear();
    return 1;
  }
  PkgCursor tc(p + ext + body_len, h.tail_len);
  if (h.tail_len > 0) t.Read(tc);
  else t.Clear();
  return 1;
}

int PPkg::UnpackTcp(const uint8_t* in, int len, const AesKey* key) {
  // Exactly 20 bytes (a header alone) also counts as incomplete.
  if (len <= kPkgHeaderSize) return kUnpackIncomplete;
  PkgCursor c(in, len);
  PkgHeader hh;
  if (!hh.Read(c) || hh.len > len) return kUnpackIncomplete;
  // Lengths that cannot hold header, extension and trailer are treated like incomplete bytes.
  if (hh.len < kPkgHeaderSize + ExtSize(hh.mark) + hh.tail_len) return kUnpackIncomplete;
  h = hh;
  int r = UnpackAfterHeader(in + kPkgHeaderSize, h.len - kPkgHeaderSize, key);
  return r < 0 ? r : hh.len;
}

int PPkg::PackUdp(bool numbered, const OxAddr& peer, uint16_t port, uint8_t* out, int cap,
                  const AesKey* key) {
  if (!dgram) dgram = std::make_unique<PkgDatagram>();
  dgram->peer = peer;
  dgram->port = port;
  int tail = t.WireSize();
  int ext = ExtSize(h.mark);
  int pad = key ? kCipherBlock : 0;
  int fixed = kUdpFixed + ext + tail;
  int body_at = kUdpPrefixSize + kPkgHeaderSize + ext;
  int b = PackBodyAt(out + (cap >= fixed ? body_at : 0), cap - fixed - pad, key);
  // A body reader result of 0 also ends the call here with 0.
  if (b <= 0) return b;  // the body writer's need, as the datagram has no retry
  if (fixed + b > kMaxWireLen) return -(fixed + b);
  h.tail_len = static_cast<uint16_t>(tail);
  h.len = static_cast<uint16_t>(fixed + b);
  // The sequence number is taken only after the size checks pass, so failed attempts use up no
  // numbers.
  dgram->seq = numbered ? PkgNextUdpSeq() : 0;
  PkgCursor tc(out + body_at + b, tail);
  t.Write(tc);
  if (ext) WriteExt(out + kUdpPrefixSize + kPkgHeaderSize, ext1, ext2);
  PkgCursor pc(out, kUdpPrefixSize + kPkgHeaderSize);
  // The leading check word is written as 0 for now; the checksum covers bytes 2 to len-3, leaving
  // out both check words.
  pc.PutU16(0).PutU64(dgram->seq);
  h.Write(pc);
  uint16_t lead = static_cast<uint16_t>(~PkgChecksum(out + 2, h.len - 4));
  dgram->check1 = lead;
  dgram->check2 = TrailingCheck(lead);
  Store16(out, lead);
  Store16(out + h.len - kUdpCheckSize, dgram->check2);
  return h.len;
}

int PPkg::UnpackUdp(const uint8_t* in, int len, const AesKey* key) {
  // 32 bytes or fewer cannot hold more than the fixed datagram parts.
  if (len <= kUdpFixed) return kUdpTooShort;
  if (!dgram) dgram = std::make_unique<PkgDatagram>();
  PkgCursor c(in, len);
  c.GetU16(dgram->check1).GetU64(dgram->seq);
  PkgHeader hh;
  // A datagram is one frame, so its length field must equal the bytes received.
  if (!hh.Read(c) || hh.len != len) return kBadLength;
  if (hh.len < kUdpFixed + ExtSize(hh.mark) + hh.tail_len) return kBadLength;
  dgram->check2 = Load16(in + len - kUdpCheckSize);
  // The XOR relation between the two check words is tested before the checksum is computed.
  if (dgram->check2 != TrailingCheck(dgram->check1)) return kBadCheckOrCipher;
  if (static_cast<uint16_t>(~dgram->check1) != PkgChecksum(in + 2, len - 4)) return kUdpBadChecksum;
  h = hh;
  int r = UnpackAfterHeader(in + kUdpPrefixSize + kPkgHeaderSize,
                            len - kUdpPrefixSize - kPkgHeaderSize - kUdpCheckSize, key);
  // -4 already means a bad checksum for datagrams, so a bad body is reported as -5.
  if (r == kTcpBadBody) return kUdpBadBody;
  return r < 0 ? r : hh.len;
}

// ---- PPkg_Unknown ----

PPkg_Unknown::PPkg_Unknown() : PPkg(kCmdUnknown, 1) {}
PPkg_Unknown::PPkg_Unknown(const PPkg_Unknown& other) : PPkg(other), body(other.body) {}

int PPkg_Unknown::PackBody(uint8_t* out, int cap) {
  int n = static_cast<int>(body.size());
  if (n > cap) return -n;
  if (n > 0) std::memcpy(out, body.data(), body.size());
  return n;
}

// The body takes every byte it is given, so an empty body reads as 0 and is rejected.
int PPkg_Unknown::UnpackBody(const uint8_t* in, int len) {
  body.assign(in, in + len);
  return len;
}

void PPkg_Unknown::Reset(bool drop_body) {
  init(kCmdUnknown, 1);
  if (drop_body) body.clear();
}

// ---- frame cutting ----

int PkgFrameNeed(const uint8_t* data, int len) {
  // The len field alone: the size is known before the frame is whole.
  return len < kPkgHeaderSize ? 0 : Load16(data);
}

int PkgNextFrame(const uint8_t* data, int len) {
  if (len < kPkgHeaderSize) return kFrameWait;
  int n = Load16(data);
  // A length below the header size would never advance the stream.
  if (n < kPkgHeaderSize) return kFrameError;
  return n > len ? kFrameWait : n;
}

// ---- raw frame edits ----

bool FrameSetReceiver(uint8_t* frame, int len, uint32_t r) {
  if (len < kPkgHeaderSize) return false;
  // r is the 4 bytes at offset 8 of the header.
  PkgCursor c(frame + 8, 4);
  c.PutU32(r);
  return true;
}

namespace {

// Offset of the route-count byte inside a trailer of `tail` bytes, after
// checking that the route list runs exactly to the trailer's end; -1 when the
// trailer is malformed.
int RouteCountOffset(const uint8_t* tr, int tail) {
  if (tail < kTrailerFixed) return -1;
  // msg (4 bytes) follows wnd only when wnd is non-zero.
  int off = 8 + (Load64(tr) != 0 ? 4 : 0);
  if (off + 2 > tail) return -1;
  int n = Load16(tr + off);
  // Skips the receiver count and 4 bytes per receiver.
  off += 2 + 4 * n;
  // The route-count byte must lie inside the trailer.
  if (off >= tail) return -1;
  int count_at = off++;
  for (int i = 0; i < tr[count_at]; ++i) {
    if (off + 15 > tail) return -1;
    // The text length is the 16-bit field at offset 13 of each entry (4 + 8 + 1 bytes before it).
    off += 15 + Load16(tr + off + 13);
  }
  // Extra or missing bytes after the routes mean the trailer is malformed.
  return off == tail ? count_at : -1;
}

}  // namespace

int FrameAppendRoute(const uint8_t* in, int len, const PkgRoute& route, uint8_t* out, int cap) {
  PkgHeader h;
  if (!PkgPeekHeader(in, len, h) || h.len > len) return 0;
  // The text length must fit the field limit.
  if (route.text.size() > kMaxFieldString) return 0;
  int count_at = -1;  // offset in the new frame of the route-count byte
  int grow = route.WireSize();
  // Without a trailer, 11 bytes are added for an empty one: wnd 0, no receivers, route count 1.
  if (h.tail_len == 0) {
    grow += kTrailerFixed;
  } else {
    int off = RouteCountOffset(in + h.len - h.tail_len, h.tail_len);
    // A trailer that already holds kMaxRoutes entries cannot take another.
    if (off < 0 || in[h.len - h.tail_len + off] >= kMaxRoutes) return 0;
    count_at = h.len - h.tail_len + off;
  }
  int new_len = h.len + grow;
  if (new_len > kMaxSendFrame) return 0;
  if (new_len > cap) return -new_len;
  std::memcpy(out, in, h.len);
  PkgCursor c(out + h.len, grow);
  if (count_at < 0) {
    c.PutU64(0).PutU16(0).PutU8(1);
  } else {
    // The count byte is changed in the copy only; the input frame is left as it was.
    out[count_at] = static_cast<uint8_t>(out[count_at] + 1);
  }
  c.PutU32(route.node_id).PutU64(route.conn_id).PutU8(route.kind).PutStr(route.text);
  // Both length fields are rewritten because the frame and its trailer grew by the same amount.
  Store16(out, static_cast<uint16_t>(new_len));
  Store16(out + 2, static_cast<uint16_t>(h.tail_len + grow));
  return new_len;
}
