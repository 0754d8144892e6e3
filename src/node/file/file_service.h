// What the socket side may ask of the file service: resolve names with its
// store layout (string work only: the directories a store needs are named
// in the process record and made by the service), hand it a transfer request, a removal or a data piece (each
// with its process record), give back the pieces it sent once their write
// is over, take data pieces from its pool, and install where its answers
// and its "room again" notice go.
// Transfers and their state (open files, paths, offsets, deadlines) belong
// to the service and are named by transfer id; nothing of them crosses the
// interface. Every call is made on the socket thread (the outlet and the
// notice are installed by whoever starts that thread) and never blocks; the
// service does its work on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "node/file/file_store.h"
#include "protocol/pkg.h"

class PcsPkg_TransData;
struct PkgProcessInfo;  // protocol/process_info.h

// Where the file service sends its packets (the socket engine's inbound
// queue). Takes every packet of the vector, in order, and leaves it empty.
using FileOutlet = std::function<void(std::vector<std::unique_ptr<PPkg>>&)>;

// Tells the socket thread that refused pieces may be offered again.
using FileRoomNotice = std::function<void()>;

// A transfer in progress as the operator sees it.
struct TransferView {
  std::string id;         // the transfer id, 32 hexadecimal characters
  bool upload = false;    // a store (upload) or a fetch (download)
  std::string store;      // the store directory under the data root ("file", "pic", ...)
  std::string name;       // the file name the request carries, UTF-8
  uint64_t bytes = 0;     // moved so far
  uint64_t size = 0;      // the whole file
  uint64_t conn_id = 0;   // the connection it is for
  int64_t started_at = 0;  // seconds since the epoch
};

class FileService {
 public:
  virtual ~FileService() = default;

  // The transfers in progress, as published at most a second ago. Any
  // thread.
  virtual std::vector<TransferView> Transfers() const { return {}; }

  // The stores, as the service made them at its start (empty before): the
  // socket side resolves and checks a request's path with it before handing
  // the request over.
  virtual const StoreLayout& Stores() const = 0;

  // Queues a transfer packet (control, data piece or removal) that carries
  // its process record. Refused (false, `pkg` untouched) when it has none,
  // the service is not running, or a bound of its queue (data pieces, or
  // control packets and removals) is reached; the room notice follows once
  // the queue has been worked down.
  // On success `pkg` is empty. Control packets and removals wake the service
  // at once; data pieces wait for WakeForQueued (or until enough for one
  // write wait), so that the service takes them together.
  virtual bool Submit(std::unique_ptr<PPkg>& pkg) = 0;
  // Wakes the service for the data pieces queued since the last wake-up.
  // The socket thread calls it at the end of every pass of its loop.
  virtual void WakeForQueued() = 0;
  // Gives `pkg` this process record (replacing any), then Submit.
  virtual bool SubmitTransfer(std::unique_ptr<PPkg>& pkg, const PkgProcessInfo& record) = 0;

  // A data piece the service sent comes back: `written` when its write
  // completed, false when it was not or will not be sent. A piece that ends
  // a batch lets its transfer send the next one (or ends the transfer);
  // every piece returns to the pool. Any other packet is destroyed.
  virtual void GiveBack(std::unique_ptr<PPkg> pkg, bool written) = 0;

  // An idle data piece from the pool (or a new one) whose process record
  // holds these values and names no transfer. One thread only (the socket
  // thread): the service may keep pieces taken for it.
  virtual std::unique_ptr<PcsPkg_TransData> TakePiece(uint8_t kind, uint64_t conn_id,
                                                      uint32_t uid) = 0;

  // Install (or, empty, remove) where answers and data pieces go, and what
  // runs after a refused piece once the queue has been worked down. Once
  // they return, no call through the old one is in progress.
  virtual void SetOutlet(FileOutlet outlet) = 0;
  virtual void SetRoomNotice(FileRoomNotice notice) = 0;
};
