// TGateWayStatusThread: the status batcher. Gathers the state changes the
// gateway sends for a little while, packs them into one MSG_CURSTATELIST
// and broadcasts it to every logged-in client.
#pragma once

#include <cstdint>

#include "Msg_SvrRecord.h"
#include "platform/IdThread.h"
#include "platform/ThreadList.h"

class TMainForm;

class TGateWayStatusThread : public plat::TIdThread {
 public:
  TGateWayStatusThread() = default;
  ~TGateWayStatusThread() override;

  TMainForm* FMainForm = nullptr;  // set before Start
  // The status queue; the reader appends, this thread consumes.
  plat::TThreadList<TBytes> FDataList;

  // Appends one state change's entry to a batch at offset `at`; returns the
  // entry's length. The packet is a queued MSG_CURSTATE of at least 36 bytes.
  static size_t AppendEntry(const TBytes& curState, uint8_t* batch, size_t at);

 protected:
  void BeforeRun() override;
  void Run() override;
  void WakeForTerminate() override { FDataList.Wake(); }
  void AfterRun() override;
  void DoDestroy() override;

 private:
  void Gather();
  void SendBatch();
};
