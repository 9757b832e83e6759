// TGateWayWriteThread: the only writer of the gateway socket once a link is
// registered. Every thread hands whole packets to its queue; it sends them in
// queue order while the link is up, and a keep-alive after 101 idle passes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "Msg_SvrRecord.h"
#include "platform/IdTCPClient.h"
#include "platform/IdTCPConnection.h"
#include "platform/IdThread.h"
#include "platform/ThreadList.h"

class TMainForm;

class TGateWayWriteThread : public plat::TIdThread {
 public:
  // What the queue may hold (packet bytes and their keeping, ItemWeight)
  // before client connection threads wait for room. Generous: far above what
  // a gateway that reads takes in a moment (so it never holds anybody back in
  // normal work), and it still keeps a gateway that stops reading, or a link
  // that stays down, from filling the server's memory with what clients keep
  // sending. The batch the writer has in hand comes on top.
  static constexpr size_t kQueueLimitBytes = 64u << 20;

  explicit TGateWayWriteThread(size_t queueLimit = kQueueLimitBytes) : FQueueLimit(queueLimit) {}
  ~TGateWayWriteThread() override;

  // Queues a copy of one whole packet; a count below 8 or other than the
  // packet's Size is logged and dropped. Any thread; the caller keeps its
  // buffer. On a client connection thread (WaitForRoomOnThisThread) it waits
  // while the packet would take the queue past its bound, until there is
  // room or the writer ends; every other thread queues at once.
  void GateWayWrite(const uint8_t* bytes, uint32_t count);
  // The same, taking over a packet whose whole length is the count.
  void GateWayWrite(TBytes&& packet);

  // Marks the calling thread as a client connection thread, which may wait
  // for room. gone() tells when the connection it serves has ended: the wait
  // then ends and the packet is dropped with a line.
  static void WaitForRoomOnThisThread(std::function<bool()> gone);

  TMainForm* FMainForm = nullptr;  // set before Start
  // Where the write queue lies, for the window's diagnostics. Any thread.
  const void* DataListAddress() const { return &FDataList; }

  // The idle passes of 200 ms after which a keep-alive is queued (101, so the
  // keep-alive goes out on the 102nd empty pass).
  static constexpr int kKeepAliveIdlePasses = 100;
  static constexpr int64_t kIdlePassMs = 200;

 protected:
  void Run() override;
  void WakeForTerminate() override;
  void AfterRun() override;
  void DoDestroy() override;

 private:
  // True when count bytes at bytes make one whole packet; logs otherwise.
  bool WholePacket(const uint8_t* bytes, uint32_t count);
  // Queues a checked packet, waiting for room where the calling thread may.
  void Queue(TBytes&& packet);
  // Sends everything queued now, in order, in as few sends as it takes.
  void SendQueued(plat::TIdTCPConnection& link, plat::TIdTCPClient& client);
  void ReleaseWaiters(bool ended);

  plat::TThreadList<TBytes> FDataList;
  const size_t FQueueLimit;
  std::atomic<bool> FEnded{false};  // nothing will be sent any more
  int FIdleCount = 0;  // writer thread only
  std::shared_ptr<plat::TIdTCPConnection> FLink;  // this thread's copy of the current link
  uint64_t FLinkSeen = 0;
};
