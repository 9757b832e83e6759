// TGateWayWriteThread: the only writer of the gateway socket once a link is
// registered. Every thread hands whole packets to its queue; it sends them in
// queue order while the link is up, and a keep-alive after 101 idle passes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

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

  // Hands one whole packet (a copy) to the gateway; a count below 8 or other
  // than the packet's Size is logged and dropped. Any thread; the caller
  // keeps its buffer; never waits. With nothing queued ahead of it and the
  // link up, the packet goes out on the caller's thread at once, else it is
  // queued for the writer. On a client connection thread
  // (WaitForRoomOnThisThread) it is held back while more is coming, and
  // while the queue has no room for it (SendHeld waits for that); every
  // other thread queues at once.
  void GateWayWrite(const uint8_t* bytes, uint32_t count);
  // The same, taking over a packet whose whole length is the count.
  void GateWayWrite(TBytes&& packet);
  // The same for the packet of header and the header.Size - 8 bytes at body.
  void GateWayWrite(const TPacketHeader& header, const uint8_t* body);

  // Marks the calling thread as a client connection thread, which may wait
  // for room. gone() tells when the connection it serves has ended: the wait
  // then ends and the packet is dropped with a line. While moreComing()
  // holds (the client's next packet is there already), packets are held
  // back, to go out together with those of the packets that follow.
  static void WaitForRoomOnThisThread(std::function<bool()> gone,
                                      std::function<bool()> moreComing = nullptr);
  // Sends what this client connection thread holds back, in order, in as
  // few sends as it takes; it calls this once the packets its client sent
  // together are handled. Without mayWait, packets the queue has no room
  // for stay held (false); with it, the thread waits for room. Client
  // connection thread only.
  bool SendHeld(bool mayWait = true);
  // Reserves room in the queue for a packet of size bytes that this client
  // connection thread is about to read (its body stays in the socket while
  // there is none): once read and handed over (GateWayWrite), it is queued
  // without waiting, so that a packet acknowledged to its client is never
  // lost to a wait its connection's end would break off, and what threads
  // hold for the gateway stays within the queue's bound. Waits for room;
  // false when the connection ended first. Client connection thread only.
  bool ReserveRoom(size_t size);
  // Gives back room reserved for a packet that was not handed over after
  // all (the command ended without it). Client connection thread only.
  void ReleaseUnusedRoom();
  // Drops what this thread holds back (no writer to send it). Any thread.
  static void DropHeld();
  // The bytes this thread holds back now.
  static size_t HeldBytes();
  // Gives back the buffer this thread keeps for the packets it holds back
  // (it is about to wait for its client). Any thread.
  static void ReleaseHeldBlock();

  // Wakes the writer: something besides its queue has work for it (the
  // returns of lost packets). Any thread.
  void Wake() { FDataList.Wake(); }
  // What else waits for the gateway (the returns of lost packets) counts
  // against the queue's bound too: clients wait for room while it is there,
  // so that all that waits for the gateway stays within the one bound.
  // Before Start.
  void CountAlso(const std::atomic<int64_t>* held) { FDataList.CountAlso(held); }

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
  // On a client connection thread, after a packet was held back.
  void SendHeldUnlessMoreComing();
  // Any other thread's checked packet: sent at once or queued, never waiting.
  void QueueAtOnce(TBytes&& packet);
  // Sends the items (whole packets back to back) at once when nothing is
  // queued or being sent and the link is up; what the socket does not take
  // at once is queued first in line. False when the items are still the
  // caller's to queue.
  bool SendNow(std::vector<TBytes>& items);
  // Queues the items a client connection thread held back, together,
  // waiting for room for them when mayWait (else false when there is none,
  // the items left as they are); true once they are queued or dropped.
  bool QueueInLine(std::vector<TBytes>& items, bool mayWait);
  // The link may be written (FSendLock held, FLink refreshed).
  bool LinkUsable(const plat::TIdTCPClient& client) const;
  // One line for a failed send, and the link goes down.
  void SendFailed(plat::TIdTCPClient& client, int err);
  // Sends everything queued now, in order, in as few sends as it takes;
  // returns the bytes of the batch.
  size_t SendQueued(plat::TIdTCPConnection& link, plat::TIdTCPClient& client);
  void ReleaseWaiters(bool ended);

  plat::TThreadList<TBytes> FDataList;
  const size_t FQueueLimit;
  std::atomic<bool> FEnded{false};  // nothing will be sent any more
  int FIdleCount = 0;  // writer thread only
  // Held by whoever writes the link: the writer sending its batch, or a
  // thread sending its packet at once; so nothing overtakes what is queued.
  std::mutex FSendLock;
  std::shared_ptr<plat::TIdTCPConnection> FLink;  // FSendLock; a copy of the current link
  uint64_t FLinkSeen = 0;                         // FSendLock
  std::atomic<bool> FSentAtOnce{false};  // a packet went out without the writer
  // Queue items are whole packets back to back, but for the first bytes of
  // the first item: the rest of a packet that went out in part, this long.
  size_t FFrontRest = 0;  // FSendLock
  uint64_t FRestLinkSeen = 0;  // FSendLock: the link that rest belongs to
};
