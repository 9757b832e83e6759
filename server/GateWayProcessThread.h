// TGateWayProcessThread: the gateway dispatcher. Takes the gateway packets
// the reader queues, oldest first, and hands each by its command to a
// broadcast, the duplicate-login notice or a delivery.
#pragma once

#include <cstdint>

#include "Msg_SvrRecord.h"
#include "platform/IdThread.h"
#include "platform/ThreadList.h"

class TMainForm;

class TGateWayProcessThread : public plat::TIdThread {
 public:
  TGateWayProcessThread() = default;
  ~TGateWayProcessThread() override;

  TMainForm* FMainForm = nullptr;  // set before Start
  // The process queue; the reader appends, this thread consumes. It lives as
  // long as the object, so a late append never reaches freed memory.
  plat::TThreadList<TBytes> FDataList;

  static constexpr int64_t kIdlePassMs = 200;

 protected:
  void BeforeRun() override;
  void Run() override;
  void WakeForTerminate() override { FDataList.Wake(); }
  void AfterRun() override;
  void DoDestroy() override;

 private:
  // Handles one packet; returns true when the case removed it already.
  bool Dispatch(const TBytes& packet, const TPacketHeader& header);
  uint32_t FLastCmd = 0;
};
