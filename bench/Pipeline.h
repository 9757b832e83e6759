// Senders that keep a window of packets in flight, driven by a few threads
// that each poll a share of the connections (so the bench's own threads are
// not what limits the server). A packet is done, and its place in the window
// free, when its receiver has it: a connection the run reads, the server
// itself (its MSG_ACK), or a reader outside the run (the bench's gateway)
// that reports it through TOutsideCredit. The window is refilled once half
// of it is free, so packets go out in bursts rather than one per credit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BenchConn.h"

namespace bench {

// Credit from a thread outside the run, for flows 0 .. n-1. Wakes the thread
// that drives a flow when the flow's window has opened again.
class TOutsideCredit {
 public:
  explicit TOutsideCredit(size_t flows);
  // One more packet of the flow arrived. From one reader thread at a time.
  void Add(size_t flow);
  // Clears the flow's counts for a run with this window; only while no
  // packet of the flow is on its way.
  void Reset(size_t flow, uint64_t window);

 private:
  friend class TPipelineDriver;
  struct TSlot {
    std::atomic<uint64_t> Done{0}, Sent{0};
    std::atomic<bool> Blocked{false};  // the driver waits for this flow's window
    std::atomic<int> WakeFd{-1};       // the driver's eventfd
  };
  std::unique_ptr<TSlot[]> FSlots;
  size_t FCount;
  std::atomic<uint64_t> FWindow{0};
};

enum class TCredit : uint8_t {
  Receiver,  // Receiver gets packets with ReceiveCmd
  Ack,       // the sender gets a MSG_ACK per packet
  Outside,   // Outside->Add(OutsideSlot) per packet
};

struct TFlow {
  BenchConn* Sender = nullptr;
  TCredit Credit = TCredit::Receiver;
  BenchConn* Receiver = nullptr;
  uint32_t ReceiveCmd = 0;
  TOutsideCredit* Outside = nullptr;
  size_t OutsideSlot = 0;
  std::vector<uint8_t> Packet;  // sent again and again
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
  uint64_t Done = 0;   // packets done
  std::chrono::steady_clock::time_point Start, End;  // End: the last one done
};

// Runs the flows to the end (or to a stall) and returns when every thread
// has stopped. The connections are used by the run's threads meanwhile. The
// outside credit of the flows must be quiet (every packet of an earlier run
// counted); it is reset here.
TPipelineResult RunPipelined(std::vector<TFlow>& flows, const TPipelineRun& run);

// Writes a 16-digit decimal sequence number into a packet at offset at.
void StampSequence(uint8_t* packet, size_t at, uint64_t sequence);

}  // namespace bench
