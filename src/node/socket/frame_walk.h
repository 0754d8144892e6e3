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

// What a frame handler did with its frame. The values are those the Sock
// log's detail lines have always shown.
enum class FrameVerdict : int8_t {
  kClose = -1,  // the connection is closed (protocol error, hostile frame)
  kRetry = 0,   // not now: the frame stays buffered and the walk stops
  kDone = 1,    // consumed: handled, forwarded or dropped
};
inline constexpr FrameVerdict kFrameClose = FrameVerdict::kClose;
inline constexpr FrameVerdict kFrameRetry = FrameVerdict::kRetry;
inline constexpr FrameVerdict kFrameDone = FrameVerdict::kDone;
// The verdict as a log line shows it.
constexpr int LogValue(FrameVerdict v) { return static_cast<int>(v); }

// A read that counts the bytes it consumed returns this instead of a count
// when the connection must be closed (the read callback's contract).
inline constexpr int kReadClose = -1;

// Hands each complete frame at the start of data[0..size) to
// `handle(frame_bytes, header)` in order. A frame whose length is below the
// header size, or whose lengths do not add up, is a protocol error; an
// incomplete frame ends the walk and stays buffered. Returns the number of
// bytes consumed, or kReadClose when the connection must be closed.
// `keep_going()` is asked before each frame; false closes the connection
// (the connection lost its user while its frames were being taken).
template <class Handle, class KeepGoing>
long WalkFrames(const uint8_t* data, size_t size, Handle&& handle, KeepGoing&& keep_going) {
  size_t pos = 0;
  while (size - pos >= static_cast<size_t>(kPkgHeaderSize)) {
    if (!keep_going()) return kReadClose;
    PkgHeader h;
    if (!PkgPeekHeader(data + pos, kPkgHeaderSize, h)) return kReadClose;
    if (h.len > size - pos) break;
    const FrameVerdict verdict = handle(data + pos, h);
    if (verdict == kFrameClose) return kReadClose;
    if (verdict == kFrameRetry) break;
    pos += h.len;
  }
  return static_cast<long>(pos);
}

template <class Handle>
long WalkFrames(const uint8_t* data, size_t size, Handle&& handle) {
  return WalkFrames(data, size, handle, [] { return true; });
}

}  // namespace route
