// libFuzzer entry: arbitrary bytes into frame cutting, TCP/UDP unpacking and
// every packet kind's reader (see frame_fuzz.h).
#include "frame_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzOneInput(data, size);
  return 0;
}
