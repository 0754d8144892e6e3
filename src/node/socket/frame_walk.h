// Cutting a TCP byte stream into frames for routing. Every listener that
// speaks the packet protocol takes its buffered bytes through WalkFrames, so
// the rules for short, empty and incomplete frames live in one place; unlike
// plain cutting, a handler may leave its frame buffered ("not now").
// Pure functions: the caller's thread (the socket thread in the node).
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/pkg.h"

namespace route {

// Result of a frame handler: negative closes the connection, 0 means the
// frame cannot be taken now (it stays buffered and the walk stops), positive
// consumes the frame.
constexpr int kFrameClose = -1;
constexpr int kFrameRetry = 0;
constexpr int kFrameDone = 1;

// Hands each complete frame at the start of data[0..size) to
// `handle(frame_bytes, header)` in order. A frame whose length is below the
// header size, or whose lengths do not add up, is a protocol error; an
// incomplete frame ends the walk and stays buffered. Returns the number of
// bytes consumed, or kFrameClose when the connection must be closed.
// `keep_going()` is asked before each frame; false closes the connection
// (the connection lost its user while its frames were being taken).
template <class Handle, class KeepGoing>
long WalkFrames(const uint8_t* data, size_t size, Handle&& handle, KeepGoing&& keep_going) {
  size_t pos = 0;
  while (size - pos >= static_cast<size_t>(kPkgHeaderSize)) {
    if (!keep_going()) return kFrameClose;
    PkgHeader h;
    if (!PkgPeekHeader(data + pos, kPkgHeaderSize, h)) return kFrameClose;
    if (h.len > size - pos) break;
    const int result = handle(data + pos, h);
    if (result < 0) return kFrameClose;
    if (result == 0) break;
    pos += h.len;
  }
  return static_cast<long>(pos);
}

template <class Handle>
long WalkFrames(const uint8_t* data, size_t size, Handle&& handle) {
  return WalkFrames(data, size, handle, [] { return true; });
}

}  // namespace route
