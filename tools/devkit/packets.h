// Packet helpers for the development peers: pack a packet into the bytes of
// one TCP frame, decode a received frame into a packet kind, and build raw
// frames with chosen header values. All framing is the protocol library's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "protocol/pkg.h"
#include "devkit/frame_conn.h"

namespace devkit {

// The packet key in force in this process (the shared default unless a test
// changed it).
const AesKey& PacketKey();

// Packs `pkg` as one TCP frame (body encrypted with `key` when given). Empty
// when the packet cannot be framed (empty body or larger than a frame).
Bytes PackFrame(PPkg& pkg, const AesKey* key = nullptr);

// Packs and sends; false when packing or sending fails.
bool SendPkg(FrameConn& conn, PPkg& pkg, const AesKey* key = nullptr);

// Reads a whole frame into `pkg`; true when the frame was read completely and
// its body was not rejected.
bool DecodeFrame(const Bytes& frame, PPkg& pkg, const AesKey* key = nullptr);

// The frame as an undecoded packet (header, trailer and raw body), or nothing
// when it is not a valid frame.
std::optional<PPkg_Unknown> ReadUnknown(const Bytes& frame);

// Header values of a frame (all zero when shorter than a header).
PkgHeader PeekHeader(const Bytes& frame);

// A raw packet with the given header values and body bytes.
struct RawSpec {
  uint8_t cmd = 0;
  uint8_t ver = 1;
  uint32_t r = 0;
  uint32_t s = 0;
  uint16_t mark = kMarkDefault;
  Bytes body;
};
PPkg_Unknown MakeRaw(const RawSpec& want);

// The frame bytes of MakeRaw(want).
Bytes RawFrame(const RawSpec& want);

// Bytes of a text, for bodies.
Bytes TextBytes(const std::string& text);

}  // namespace devkit
