// TGateWayBufferThread: the only reader of the gateway socket. It reads whole
// packets and queues them for the dispatcher or the status batcher, carries
// out the start and disconnect commands itself, and arms the reconnect timer
// whenever it finds the link down.
#pragma once

#include <cstdint>
#include <memory>

#include "Msg_SvrRecord.h"
#include "platform/IdTCPClient.h"
#include "platform/IdThread.h"
#include "platform/ThreadList.h"

class TMainForm;

class TGateWayBufferThread : public plat::TIdThread {
 public:
  TGateWayBufferThread() = default;
  ~TGateWayBufferThread() override;

  // Set before Start; used, not owned.
  TMainForm* FMainForm = nullptr;
  plat::TThreadList<TBytes>* FProcessQueue = nullptr;
  plat::TThreadList<TBytes>* FStatusQueue = nullptr;
  plat::TIdTCPClient* FClient = nullptr;

  // The largest gateway packet taken: a larger Size (or one below 8) counts
  // as a failed read, and the link is dropped and made again.
  static constexpr uint32_t kMaxPacketSize = 16u << 20;
  static constexpr int64_t kDownSleepMs = 10000;
  // What the dispatcher's and the status batcher's queues may hold (packet
  // bytes plus their keeping, ItemWeight) before the reader waits for them
  // to catch up. Generous: far more than a working server ever has queued,
  // and still a bound on what a flooding gateway can make it hold. While the
  // reader waits, the gateway feels it through TCP; nothing is dropped.
  static constexpr size_t kProcessQueueLimit = 32u << 20;
  static constexpr size_t kStatusQueueLimit = 4u << 20;
  // How often a reader waiting for room looks whether it is to end.
  static constexpr int64_t kRoomLookMs = 100;

 protected:
  void Run() override;
  void AfterRun() override;
  void DoDestroy() override;

 private:
  void ReadOnePacket(plat::TIdTCPConnection& link);
  // Waits while a queue is past its bound; false when told to end or the
  // link went down meanwhile.
  bool WaitForRoom(plat::TIdTCPConnection& link);
  void LinkDown();

  std::shared_ptr<plat::TIdTCPConnection> FLink;  // this thread's copy of the current link
  uint64_t FLinkSeen = 0;
};
