// Senders that keep a window of packets in flight, driven by a few threads
// that each poll a share of the connections (so the bench's own threads are
// not what limits the server). A packet is taken as done, and its place in
// the window freed, when its receiver has it, or when the server's MSG_ACK
// for it is back where there is no receiver to watch (the gateway counts
// those itself).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "BenchConn.h"

namespace bench {

struct TFlow {
  BenchConn* Sender = nullptr;
  BenchConn* Receiver = nullptr;  // null: the sender's MSG_ACKs free the window
  uint32_t ReceiveCmd = 0;        // what the receiver counts
  std::vector<uint8_t> Packet;    // sent again and again
  // Where each copy gets its own 16-digit sequence number (0: nowhere), so
  // that no two packets are the same bytes.
  size_t StampAt = 0;
};

struct TPipelineRun {
  uint64_t PerFlow = 0;  // packets each flow sends
  int Window = 32;       // packets in flight per flow
  int Threads = 4;       // at most; never more than flows
  // A run with no progress for this long ends as failed.
  std::chrono::seconds Stall{10};
};

struct TPipelineResult {
  bool Ok = false;
  std::string Why;     // when not Ok
  uint64_t Done = 0;   // packets received (or acknowledged)
  std::chrono::steady_clock::time_point Start, End;  // End: the last one done
};

// Runs the flows to the end (or to a stall) and returns when every thread
// has stopped. The connections are used by the run's threads meanwhile.
TPipelineResult RunPipelined(std::vector<TFlow>& flows, const TPipelineRun& run);

// Writes a 16-digit decimal sequence number into a packet at offset at.
void StampSequence(uint8_t* packet, size_t at, uint64_t sequence);

}  // namespace bench
