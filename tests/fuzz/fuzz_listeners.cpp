// libFuzzer entry: arbitrary byte streams through each listener's whole read
// path on a live socket context (see listener_fuzz.h). A node that loses its
// center link to a client's bytes is a finding too.
#include <cstdio>
#include <cstdlib>

#include "listener_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and kept: the node under test lives across inputs, as it
  // lives across connections.
  static auto* rig = new listener_fuzz::Rig();
  const std::string problem = rig->Run(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "listener fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
