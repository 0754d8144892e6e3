// The "current second" of the socket thread: time() sampled by the socket
// engine before the loop waits for I/O and at every change of the second.
// Every idle deadline and packet deadline of the networking layer and the
// servers is computed from it, so one pass of the loop sees one consistent
// "now" and tests can move time without sleeping.
#pragma once

#include <cstdint>

// Returns the current second; before the first sample it samples time() itself.
int64_t CurrentSecond();

// Sets the current second (the engine's tick uses SampleCurrentSecond; tests set it).
void SetCurrentSecond(int64_t seconds);

// Sets the current second from time() and returns it.
int64_t SampleCurrentSecond();

// For deadlines taken when bytes move: the loop may have slept (or been kept
// off the CPU) across a change of the second since the last sample, and a
// stale second would cut an idle deadline short. Samples time() unless a test
// has set the clock by hand.
int64_t FreshCurrentSecond();
