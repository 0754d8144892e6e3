// The tests live in namespace testsupport and use the development kit's peers
// (tools/devkit: the scripted center, the PC client, frame connections, packet
// builders, deadlines, loopback addresses) by their plain names.
#pragma once

namespace devkit {}

namespace testsupport {
using namespace devkit;  // NOLINT(google-build-using-namespace)
}  // namespace testsupport
