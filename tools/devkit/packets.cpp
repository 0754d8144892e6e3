// Packet helpers: thin wrappers over the protocol library's TCP framing.
#include "devkit/packets.h"

namespace devkit {
namespace {

// Any TCP frame fits: the length field is 16 bits.
constexpr int kFrameCapacity = 65535;

}  // namespace

const AesKey& PacketKey() { return kDefaultPacketKey; }

Bytes PackFrame(PPkg& pkg, const AesKey* key) {
  // Packs into a full-size buffer, then shrinks it to the packed length. A non-positive PackTcp
  // result gives an empty frame, which SendPkg treats as failure.
  Bytes out(kFrameCapacity);
  int n = pkg.PackTcp(out.data(), kFrameCapacity, key);
  if (n <= 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

bool SendPkg(FrameConn& conn, PPkg& pkg, const AesKey* key) {
  Bytes frame = PackFrame(pkg, key);
  return !frame.empty() && conn.SendBytes(frame);
}

bool DecodeFrame(const Bytes& frame, PPkg& pkg, const AesKey* key) {
  // True only when UnpackTcp consumes exactly the frame's bytes. A frame with trailing bytes, or
  // one it cannot unpack, fails.
  int n = pkg.UnpackTcp(frame.data(), static_cast<int>(frame.size()), key);
  return n == static_cast<int>(frame.size()) && !pkg.IsRejected();
}

std::optional<PPkg_Unknown> ReadUnknown(const Bytes& frame) {
  PPkg_Unknown pkg;
  if (!DecodeFrame(frame, pkg)) return std::nullopt;
  return pkg;
}

PkgHeader PeekHeader(const Bytes& frame) {
  PkgHeader h;
  if (PkgPeekHeader(frame.data(), static_cast<int>(frame.size()), h)) return h;
  // When the header cannot be read, a default PkgHeader is returned with mark forced to 0.
  PkgHeader zero;
  zero.mark = 0;
  return zero;
}

PPkg_Unknown MakeRaw(const RawSpec& want) {
  PPkg_Unknown pkg;
  // Only header fields and body are set; the trailer keeps its default, so the packet carries no
  // route entries.
  pkg.h.cmd = want.cmd;
  pkg.h.ver = want.ver;
  pkg.h.r = want.r;
  pkg.h.s = want.s;
  pkg.h.mark = want.mark;
  pkg.body = want.body;
  return pkg;
}

Bytes RawFrame(const RawSpec& want) {
  PPkg_Unknown pkg = MakeRaw(want);
  return PackFrame(pkg);
}

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace devkit
