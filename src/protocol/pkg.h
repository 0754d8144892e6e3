// Packet base and framing. Every packet kind derives from PPkg and supplies
// its body through PackBody/UnpackBody; this module frames packets as TCP
// frames (header, optional extension block, body, trailer) and as UDP
// datagrams (check word, sequence number, frame, trailing check word),
// encrypts bodies with the packet key where asked, cuts frames from a TCP
// byte stream and carries undecoded bodies (PPkg_Unknown) for forwarding.
// A packet is built with sender 0: the code that builds one for the wire
// names the sender (the node sets its own id). Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "oxlib/cipher.h"
#include "oxlib/keys.h"
#include "protocol/codec.h"

// `mark` flag bits.
inline constexpr uint16_t kMarkFromDesktop = 0x0001;
inline constexpr uint16_t kMarkToDesktop = 0x0002;
inline constexpr uint16_t kMarkFromMobile = 0x0004;
inline constexpr uint16_t kMarkToMobile = 0x0008;
inline constexpr uint16_t kMarkNoReply = 0x0010;
inline constexpr uint16_t kMarkMobileFramed = 0x0020;
inline constexpr uint16_t kMarkReply = 0x0100;
inline constexpr uint16_t kMarkExt = 0x1000;
inline constexpr uint16_t kMarkRejected = 0x8000;
inline constexpr uint16_t kMarkDefault = kMarkFromDesktop | kMarkToDesktop;

// Frame geometry and limits.
inline constexpr int kPkgHeaderSize = 20;
inline constexpr int kPkgExtSize = 16;
inline constexpr int kUdpPrefixSize = 10;   // check word + sequence number
inline constexpr int kUdpCheckSize = 2;     // trailing check word
inline constexpr int kCipherBlock = 16;     // AES block: padding room
inline constexpr size_t kMaxRecvers = 10240;
inline constexpr size_t kMaxRoutes = 8;
// Senders keep frames at or below this size; a larger need fails the send.
inline constexpr int kMaxSendFrame = 0xFF00;
// Size of the first packing attempt of the TCP send helper.
inline constexpr int kFirstPackBuffer = 16384;
// Size of the one packing attempt for a UDP datagram.
inline constexpr int kUdpPackBuffer = 2048;

// Route kinds: the server a packet came in through (a route entry's `kind`).
inline constexpr uint8_t kRouteLogin = 1;
inline constexpr uint8_t kRouteOnline = 2;
inline constexpr uint8_t kRouteMobile = 6;
inline constexpr uint8_t kRouteAdmin = 8;
inline constexpr uint8_t kRouteCenter = 255;

// Command code and version of the raw pass-through packet.
inline constexpr uint8_t kCmdUnknown = 254;

// The 20-byte header, host-order values.
struct PkgHeader {
  uint16_t len = 0;
  uint16_t tail_len = 0;
  uint16_t mark = kMarkDefault;
  uint8_t cmd = 0;
  uint8_t ver = 0;
  uint32_t r = 0;
  uint32_t s = 0;
  uint16_t body_len = 0;
  uint16_t ext_len = 0;

  void Write(PkgCursor& c) const;
  // Fails (cursor -1) when short; also false when len < tail_len + 20.
  bool Read(PkgCursor& c);
};

// Header values of the frame at `frame` without decoding anything else.
// False when fewer than 20 bytes are given or the lengths do not add up.
bool PkgPeekHeader(const uint8_t* frame, int len, PkgHeader& h);

// One route entry: who handed the packet on and through which connection,
// so that the answer can find its way back. Wire size 15 + text length.
struct PkgRoute {
  uint32_t node_id = 0;
  uint64_t conn_id = 0;
  uint8_t kind = 0;
  std::string text;

  int WireSize() const { return 15 + static_cast<int>(text.size()); }
  bool operator==(const PkgRoute&) const = default;
};

// Reply target, receiver list and route list.
struct PkgTrailer {
  uint64_t wnd = 0;
  uint32_t msg = 0;  // meaningful only when wnd != 0
  std::vector<uint32_t> recver;
  std::vector<PkgRoute> routes;

  // 0 when there is nothing to write, else the wire size (lists clipped to
  // their limits, as Write writes them).
  int WireSize() const;
  // Writes at most 10240 receivers and 8 routes; nothing when WireSize() is 0.
  void Write(PkgCursor& c) const;
  // Empties both lists, then reads. A receiver count above 10240 or one that
  // does not fit stops the read with both lists empty (cursor -1); the route
  // count is accepted up to 255.
  void Read(PkgCursor& c);
  void Clear();
  bool operator==(const PkgTrailer&) const = default;
};

// What a datagram carried or will carry around the frame.
struct PkgDatagram {
  uint16_t check1 = 0;
  uint16_t check2 = 0;
  uint64_t seq = 0;
  OxAddr peer{};
  uint16_t port = 0;
};

// Anything a holder wants destroyed together with the packet. A holder
// that reads its attachments back on a hot path gives them a family: the
// address of an object of its own, so that telling them from others is one
// compare rather than a walk of the class tree.
class PkgAttachment {
 public:
  explicit PkgAttachment(const void* family = nullptr) : family_(family) {}
  virtual ~PkgAttachment() = default;
  const void* family() const { return family_; }

 private:
  const void* family_;
};

// Result codes of the unpack operations (TCP and UDP share the scheme; 0 means
// "no whole valid frame").
inline constexpr int kUnpackIncomplete = 0;
inline constexpr int kUdpTooShort = -1;
inline constexpr int kBadLength = -2;       // also: encrypted body not a multiple of 16
inline constexpr int kBadCheckOrCipher = -3;
inline constexpr int kTcpBadBody = -4;
inline constexpr int kUdpBadChecksum = -4;
inline constexpr int kUdpBadBody = -5;

// Base of every packet kind.
class PPkg {
 public:
  virtual ~PPkg() = default;

  // Resets the header to a fresh packet of this kind: len/tail_len 0, mark 3,
  // r 0, s 0, body_len/ext_len 0; clears extension values, trailer,
  // datagram prefix, attachment and sets the deadline to -1.
  void init(uint8_t cmd, uint8_t ver);

  // Writes the body into out[0..cap): bytes written, 0 for an empty body, or
  // the negated size needed when it does not fit.
  // Non-const: a kind may refresh what it regenerates on every pack (a random
  // text) or normalise its version to the one it writes.
  virtual int PackBody(uint8_t* out, int cap);
  // Reads the body from in[0..len): bytes consumed, negative when short or
  // malformed, 0 when nothing was read (unknown version).
  virtual int UnpackBody(const uint8_t* in, int len);

  // TCP frame into out[0..cap). Returns the frame length; 0 when the packet
  // cannot be framed (empty body, cipher failure); or -(frame length needed),
  // which exceeds 65535 when no buffer can help. Sets tail_len and len.
  // `key`: the body is zero-padded to 16-byte blocks and encrypted.
  int PackTcp(uint8_t* out, int cap, const AesKey* key = nullptr);
  // Reads a whole TCP frame. Returns len; 0 when the bytes hold no valid
  // header or whole frame; -2 encrypted length not a multiple of 16; -3
  // decryption failed; -4 the body reader failed. A body reader that reads
  // nothing (or an empty body) marks the packet rejected and the trailer is
  // not read. With `key` the body is decrypted in a copy; `in` is unchanged.
  int UnpackTcp(const uint8_t* in, int len, const AesKey* key = nullptr);

  // UDP datagram into out[0..cap); records peer/port in the datagram prefix;
  // `numbered` takes the next process-wide sequence number, else 0. Returns
  // len, 0 when it cannot be framed, or a negative value when it does not fit
  // (the body writer's own need when the body is what does not fit).
  int PackUdp(bool numbered, const OxAddr& peer, uint16_t port, uint8_t* out,
              int cap, const AesKey* key = nullptr);
  // Reads a whole datagram. Returns len; -1 for 32 bytes or fewer; -2 length
  // mismatch or bad encrypted length; -3 check words differ or decryption
  // failed; -4 checksum differs; -5 the body reader failed.
  int UnpackUdp(const uint8_t* in, int len, const AesKey* key = nullptr);

  bool IsReply() const { return (h.mark & kMarkReply) != 0; }
  bool IsRejected() const { return (h.mark & kMarkRejected) != 0; }
  // Marks the packet as the answer to a request: sets the reply bit and
  // swaps s and r.
  void MakeReply();
  // Appends a route entry; false (nothing added) when 8 are present.
  bool AddRoute(uint32_t node_id, uint64_t conn_id, uint8_t kind,
                std::string text = {});

  PkgHeader h;
  uint64_t ext1 = 0;
  uint64_t ext2 = 0;
  PkgTrailer t;
  std::unique_ptr<PkgDatagram> dgram;
  int64_t deadline = -1;
  std::unique_ptr<PkgAttachment> attached;

 protected:
  PPkg(uint8_t cmd, uint8_t ver) { init(cmd, ver); }
  // Copies header, trailer and datagram prefix; extension values start at 0,
  // the deadline at -1, the attachment is not copied.
  PPkg(const PPkg& other);
  PPkg& operator=(const PPkg&) = delete;

 private:
  // Body (padded and encrypted with `key`) at out[0..cap). Returns the body
  // length or a negative PackBody result / -1 when padding does not fit.
  int PackBodyAt(uint8_t* out, int cap, const AesKey* key);
  // Decrypts (copy) and reads the body; returns the body reader's result or
  // kBadLength / kBadCheckOrCipher.
  int UnpackBodyAt(const uint8_t* body, int len, const AesKey* key);
  // Reads ext block (if flagged), body and trailer of the frame whose header
  // is already in `h`, starting at `p` (after the header) with `avail` bytes
  // up to the end of the trailer. Returns 1, or a negative code
  // (kBadLength, kBadCheckOrCipher, or bad-body as -4).
  int UnpackAfterHeader(const uint8_t* p, int avail, const AesKey* key);
};

// The packet as a `T` when that is exactly its kind, else null. `T` has no
// subclasses, so one compare of type identities answers what a dynamic cast
// would find by walking the class tree (a file piece is looked at this way
// several times on its way through the node).
template <class T>
T* PkgAs(PPkg* pkg) {
  static_assert(std::is_final_v<T> && std::is_base_of_v<PPkg, T>);
  return pkg != nullptr && typeid(*pkg) == typeid(T) ? static_cast<T*>(pkg) : nullptr;
}
template <class T>
const T* PkgAs(const PPkg* pkg) {
  static_assert(std::is_final_v<T> && std::is_base_of_v<PPkg, T>);
  return pkg != nullptr && typeid(*pkg) == typeid(T) ? static_cast<const T*>(pkg) : nullptr;
}

// Walks a list of packets another thread handed over, calling `take` on
// each in order. Each such packet is a cache miss at its first use, and its
// attachment another; the walk asks for the packet two ahead and the
// attachment of the next one while `take` works, instead of waiting for
// them one after the other. `take` may move the packet out of the list but
// must not change the list.
template <class List, class Take>
void ForEachPrefetched(List& list, Take take) {
  const size_t n = list.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 < n && list[i + 2]) {
      __builtin_prefetch(list[i + 2].get());
      __builtin_prefetch(&list[i + 2]->attached);
    }
    if (i + 1 < n && list[i + 1] && list[i + 1]->attached) {
      __builtin_prefetch(list[i + 1]->attached.get());
    }
    take(list[i]);
  }
}

// Raw pass-through packet: keeps the body bytes of a packet the node does not
// decode (header, extension and trailer are parsed as usual) and writes them
// back unchanged, so that a route entry or a receiver can be changed before
// the packet is passed on.
class PPkg_Unknown : public PPkg {
 public:
  PPkg_Unknown();
  PPkg_Unknown(const PPkg_Unknown& other);

  int PackBody(uint8_t* out, int cap) override;
  int UnpackBody(const uint8_t* in, int len) override;

  // Clears header, extension, trailer, datagram prefix and attachment for
  // reuse; `drop_body` also empties the raw body.
  void Reset(bool drop_body);

  std::vector<uint8_t> body;
};

// Process-wide datagram sequence counter: returns 1, 2, 3, ...
uint64_t PkgNextUdpSeq();

// The checksum of datagrams over bytes [p, p + n).
uint16_t PkgChecksum(const uint8_t* p, int n);

// ---- Frame cutting on a TCP stream ----

// Result of PkgNextFrame.
inline constexpr int kFrameWait = 0;    // not enough bytes yet
inline constexpr int kFrameError = -1;  // protocol error: close the connection

// Length of the frame at the start of data[0..len): the frame length when the
// whole frame is buffered, kFrameWait when more bytes are needed, kFrameError
// when the length field is smaller than a header (a stream cannot resync).
int PkgNextFrame(const uint8_t* data, int len);

// The length a receive buffer must hold for the frame at `data` (its `len`
// field), or 0 when fewer than 20 bytes are buffered.
int PkgFrameNeed(const uint8_t* data, int len);

// Cuts whole frames from data[0..len) and calls deliver(frame, frame_len) for
// each, in order. Returns the bytes consumed (the caller keeps the rest for
// later), or kFrameError when the stream is broken (close the connection).
// `deliver` returning false stops the loop after that frame.
template <class Deliver>
int PkgCutFrames(const uint8_t* data, int len, Deliver&& deliver) {
  int used = 0;
  for (;;) {
    int n = PkgNextFrame(data + used, len - used);
    if (n == kFrameError) return kFrameError;
    if (n == kFrameWait) return used;
    bool more = deliver(data + used, n);
    used += n;
    if (!more) return used;
  }
}

// ---- Fast edits of raw TCP frames (no body decoding) ----

// Sets the receiver `r` of a TCP frame in place. False when `len` < 20.
bool FrameSetReceiver(uint8_t* frame, int len, uint32_t r);

// Writes into out[0..cap) a copy of the TCP frame in[0..len) with one route
// entry appended to its trailer (a trailer is created when there is none);
// `len` and `tail_len` are updated. Returns the new frame length, or
// -(size needed) when `cap` is too small, or 0 when the frame is malformed,
// already has 8 or more route entries, or would exceed 65535 bytes.
// Cheaper than unpack + pack through PPkg_Unknown: the body is copied once.
int FrameAppendRoute(const uint8_t* in, int len, const PkgRoute& route,
                     uint8_t* out, int cap);

// ---- Helpers for packet kinds with a Fields(Io&) list ----

// Packs k.Fields() into out[0..cap): bytes written or -(bytes needed).
template <class K>
int PkgPackFields(K& k, uint8_t* out, int cap) {
  PkgCursor c(out, cap);
  PkgWriteIo io{c};
  k.Fields(io);
  return c.result();
}

// Unpacks k.Fields() from in[0..len): bytes consumed, or -1 when short or
// malformed.
template <class K>
int PkgUnpackFields(K& k, const uint8_t* in, int len) {
  PkgCursor c(in, len);
  PkgReadIo io{c};
  k.Fields(io);
  return c.result() < 0 ? -1 : c.result();
}
