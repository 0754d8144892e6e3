// Mobile packet framing. A mobile frame keeps the 20-byte binary header (so
// frames are cut from the stream like every TCP frame) and carries behind it
// the packet body as compact JSON text holding "h_cmd", "h_ver" and the body
// members, an optional extension text, and the trailer as the JSON text of
// {"t": {...}} or of null. Body and extension may be encrypted together with
// Blowfish-ECB under the mobile key the framer is given (the shared default
// unless the caller names another). Any thread; a framer is not shared.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/pkg.h"

// Size of the first buffer a mobile frame is written into.
inline constexpr int kMobileFirstBuffer = 4096;
// Blowfish block: the encrypted area is padded to a multiple of it.
inline constexpr int kMobileCipherBlock = 8;

// Read results besides the frame length.
inline constexpr int kMobileWait = 0;          // fewer bytes than a whole frame
inline constexpr int kMobileBadLength = -2;    // lengths that do not add up
inline constexpr int kMobileBadCipher = -3;    // the area does not decrypt
inline constexpr int kMobileBadText = -4;      // a text nested beyond the JSON reader's limit

using MobileKey = std::array<uint8_t, 16>;

class MobilePack {
 public:
  explicit MobilePack(const MobileKey& key = kDefaultMobileKey) : key_(key) {}
  virtual ~MobilePack() = default;

  // Fills header and texts from `pkg` and returns the frame length. Returns 0
  // (nothing usable) when the packet's kind has no JSON form, a text cannot
  // be made, or the frame would not fit the 16-bit length fields.
  int Build(const PPkg& pkg, bool encrypt);

  // Build, then Emit into out[0..cap): the frame length, 0 on failure, or
  // -(frame length) when `cap` is too small.
  int Write(const PPkg& pkg, uint8_t* out, int cap, bool encrypt);

  // Writes the frame of the header and texts held now; the length fields are
  // recomputed from the texts. Returns as Write.
  int Emit(uint8_t* out, int cap, bool encrypt);

  // Reads the frame at in[0..len) into this object and `pkg`: `cmd` and
  // `ver` come from the body's "h_cmd"/"h_ver", not from the header bytes.
  // Returns the frame length; kMobileWait when fewer than 20 or fewer than
  // `len` bytes are given; kMobileBadLength when the lengths do not add up;
  // kMobileBadCipher when the area does not decrypt; kMobileBadText when the
  // body or trailer text is nested beyond the JSON reader's limit. Failures
  // mark the packet rejected. A text that merely does not parse leaves its
  // fields at their defaults. A kind without a JSON form gets header and
  // trailer only; its body text stays in `body`.
  int Read(PPkg& pkg, const uint8_t* in, int len, bool decrypt);

  PkgHeader h;
  int area = 0;  // body + extension, padded to 8 when encrypted
  std::string body;
  std::string ext;
  std::string tail;

 private:
  // Recomputes the length fields and `area` from the texts; false when they
  // do not fit 16 bits.
  bool Layout(bool encrypt);
  bool Crypt(bool encrypt, uint8_t* bytes, int n) const;

  MobileKey key_;
};

// Writes `pkg` in mobile framing into `out` (resized to the frame): first
// into a buffer of kMobileFirstBuffer bytes, then once more at the size the
// frame needs. Returns the frame length, or 0 when the packet cannot be
// framed (no JSON form, too large).
int MobileWriteFrame(const PPkg& pkg, std::vector<uint8_t>& out, bool encrypt,
                     const MobileKey& key = kDefaultMobileKey);
