// The file thread: runs the file service's transfers from its input queues.
// The main thread starts it before the socket thread and stops it after.
#pragma once

#include "oxlib/thread.h"

class ThreadFile : public OxThread {
 public:
  // Prepares what the thread needs before it runs (File log, file store) and
  // creates the thread. Returns false when the thread could not be created.
  bool Start();

  // Lowers the run flag, joins the thread and releases what Start prepared.
  // Harmless when the thread never started or has already ended.
  void StopAndJoin();

  // The thread body: idles until the run flag is lowered.
  void Run() override;
};
