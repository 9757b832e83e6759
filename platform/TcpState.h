// What the kernel knows of a TCP connection's sending side, and the one
// switch that holds it still.
#pragma once

#include <cstdint>

namespace plat {

struct TTcpState {
  bool Known = false;       // the socket answered
  bool Closed = false;      // the link is gone (reset, or never made)
  uint64_t InFlight = 0;    // bytes sent and not yet acknowledged
  uint64_t SegmentsOut = 0; // data segments sent so far
  int64_t RtoMs = 0;        // the retransmission time-out now
};

TTcpState ReadTcpState(int fd);

// Brings the connection's pacing to a standstill: from now on the kernel
// sends at most the segment it may send at once, and nothing after it, so
// that what the peer can still get is what had been sent. False when the
// kernel refused.
bool StopSending(int fd);

}  // namespace plat
