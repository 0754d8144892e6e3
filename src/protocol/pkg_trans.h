// File-transfer and share packets. A transfer is opened, described,
// acknowledged or ended by PcsPkg_TransFile, its bytes travel in
// PcsPkg_TransData pieces of at most 65535 bytes, and PcsPkg_TransRemove
// deletes a stored file. Each packet holds what goes on the wire and nothing
// else: the file service keeps a transfer's working state by transfer id.
// The share-right, transfer-ask and file-list kinds are here so that every
// party agrees on their layout; the node forwards them undecoded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "oxlib/guid.h"
#include "protocol/codec.h"
#include "protocol/pkg.h"
#include "protocol/pkg_config.h"

// Command codes of this family.
inline constexpr uint8_t kCmdShareRight = 40;
inline constexpr uint8_t kCmdFileList = 112;
inline constexpr uint8_t kCmdTransFile = 113;
inline constexpr uint8_t kCmdTransData = 114;
inline constexpr uint8_t kCmdTransAsk = 115;
inline constexpr uint8_t kCmdTransRemove = 118;

// Transfer steps (`tMethod`).
inline constexpr uint8_t kTransFetch = 1;        // the requester wants the file
inline constexpr uint8_t kTransFetchAnswer = 2;  // answer to or cancel of a fetch
inline constexpr uint8_t kTransStore = 3;        // the requester sends a file
inline constexpr uint8_t kTransStoreAnswer = 4;  // answer to or cancel of a store

// Processing states of a transfer in the file service (also how the service
// tells the socket side what became of a request it answers).
inline constexpr uint8_t kTransStateNew = 0;
inline constexpr uint8_t kTransStateActive = 1;
inline constexpr uint8_t kTransStateNotHere = 2;  // the local file cannot be opened
inline constexpr uint8_t kTransStateDone = 3;     // complete, or the requester's copy is current
inline constexpr uint8_t kTransStateFailed = 4;

// `fAsk` of a transfer the node creates: everything.
inline constexpr uint64_t kTransAskAll = ~0ull;

// Transfer control.
class PcsPkg_TransFile final : public PPkg {
 public:
  PcsPkg_TransFile() : PPkg(kCmdTransFile, 1) {}
  // Copies the header, trailer and wire fields, but not the attachment.
  PcsPkg_TransFile(const PcsPkg_TransFile& other) = default;

  int PackBody(uint8_t* out, int cap) override;
  int UnpackBody(const uint8_t* in, int len) override;

  // JSON members named as the wire fields ("tMethod" ... "fAsk"); "tId" and
  // "tKeeper" as their 32 characters, wide texts as UTF-8.
  void ToJson(Json::Value& out) const;
  void FromJson(const Json::Value& in);

  // Wire fields.
  uint8_t tMethod = 0;
  uint8_t tType = 0;
  uint8_t tCtrl = 0;
  OxGuid tId;
  OxGuid tKeeper;
  std::string tParam;
  std::wstring tName;
  uint64_t tSize = 0;
  uint32_t tCnt = 1;  // transfers the node creates hold one file
  uint32_t fIndex = 0;
  std::wstring fName;
  uint32_t fAttr = 0;
  uint64_t fTime = 0;
  uint64_t fSize = 0;
  uint64_t fOffset = 0;
  uint64_t fAsk = kTransAskAll;  // transfers the node creates ask for everything
};

// One piece of file data. The data buffer stays with the object and is
// reused: it grows to the longest piece read and never shrinks, so that a
// pooled packet streams without allocating.
class PcsPkg_TransData final : public PPkg {
 public:
  static constexpr size_t kMaxPiece = 65535;
  // Body bytes in front of the data.
  static constexpr int kFixedBody = kId32Size + 1 + 4 + 8 + 2;

  // `capacity` (at most kMaxPiece) bytes of buffer to start with.
  explicit PcsPkg_TransData(size_t capacity = 0);

  // Writes the fixed fields and fLength bytes of the buffer; a packet whose
  // fLength exceeds its buffer cannot be written (result 0).
  int PackBody(uint8_t* out, int cap) override;
  // Reads fLength and then exactly that many bytes, growing the buffer as
  // needed; too few bytes fail the read.
  int UnpackBody(const uint8_t* in, int len) override;

  // JSON members "tId", "fIndex", "fOffset", "fLength" (the data has none).
  void ToJson(Json::Value& out) const;
  void FromJson(const Json::Value& in);

  uint8_t* data() { return buf_.data(); }
  const uint8_t* data() const { return buf_.data(); }
  size_t capacity() const { return buf_.size(); }
  // Grows the buffer to at least `n` bytes; false when n exceeds kMaxPiece.
  bool Reserve(size_t n);
  // Copies `n` bytes into the buffer (growing it) and sets fLength; false,
  // nothing changed, when n exceeds kMaxPiece.
  bool SetData(const void* p, size_t n);
  // Clears the transfer id, method, index, offset and length for reuse; the
  // buffer stays, and the data packs in again.
  void ClearPiece();
  // While set, PackBody leaves the data's fLength bytes unwritten (the
  // sender writes them from data() itself) and counts them all the same.
  void PackDataOutside(bool on) { data_outside_ = on; }
  // Where the data begins in the TCP frame this packet packs to.
  uint32_t DataAtInFrame() const;

  OxGuid tId;
  uint8_t method = 0;
  uint32_t fIndex = 0;
  uint64_t fOffset = 0;
  uint16_t fLength = 0;

 private:
  std::vector<uint8_t> buf_;
  bool data_outside_ = false;
};

// Deletion of a stored file.
class PcsPkg_TransRemove : public PPkg {
 public:
  PcsPkg_TransRemove() : PPkg(kCmdTransRemove, 1) {}
  int PackBody(uint8_t* out, int cap) override;
  int UnpackBody(const uint8_t* in, int len) override;

  // JSON members "tid", "keeper", "type", "name", "param".
  void ToJson(Json::Value& out) const;
  void FromJson(const Json::Value& in);

  OxGuid tid;
  OxGuid keeper;
  uint8_t type = 0;
  std::wstring name;
  std::string param;
};

// ---- Packets the node forwards undecoded ----

// The access list of a shared folder; at most 5000 ids travel.
class PcsPkg_Online_ShareRight : public PPkg {
 public:
  static constexpr size_t kMaxIds = 5000;
  static constexpr uint8_t kModeExclude = 1;  // other modes: only the ids are admitted

  PcsPkg_Online_ShareRight() : PPkg(kCmdShareRight, 1) {}
  int PackBody(uint8_t* out, int cap) override;
  // Reads at most kMaxIds ids; the ids of a larger count are not read.
  int UnpackBody(const uint8_t* in, int len) override;

  uint8_t mode = 0;
  uint8_t n2 = 0;
  std::wstring path;
  uint32_t n4 = 0;
  uint32_t n5 = 0;
  std::vector<uint32_t> ids;
};

// Client-to-client transfer request; with `flag` 0 a 512-byte block follows.
class PccPkg_TransAsk : public PPkg {
 public:
  static constexpr size_t kBlockLen = 512;

  PccPkg_TransAsk() : PPkg(kCmdTransAsk, 1) {}
  int PackBody(uint8_t* out, int cap) override;
  int UnpackBody(const uint8_t* in, int len) override;

  uint8_t n1 = 0;
  uint8_t n2 = 0;
  OxGuid id;
  uint8_t flag = 0;
  uint32_t n5 = 0;
  uint64_t n6 = 0;
  uint64_t n7 = 0;
  std::array<uint8_t, kBlockLen> block{};
};

// A listing of files: name and two 64-bit values each.
class PcsPkg_FileList : public PPkg {
 public:
  PcsPkg_FileList() : PPkg(kCmdFileList, 1) {}
  int PackBody(uint8_t* out, int cap) override;
  int UnpackBody(const uint8_t* in, int len) override;

  uint8_t n1 = 0;
  uint32_t n2 = 0;
  std::vector<PkgNamedItem> files;
};
