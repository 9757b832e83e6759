// TGateWayWriteThread: the only writer of the gateway socket once a link is
// registered. Every thread hands whole packets to its queue; it sends them in
// queue order while the link is up, and a keep-alive after 101 idle passes.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/IdTCPConnection.h"

#include "Msg_SvrRecord.h"
#include "platform/IdThread.h"
#include "platform/ThreadList.h"

class TMainForm;

class TGateWayWriteThread : public plat::TIdThread {
 public:
  TGateWayWriteThread() = default;
  ~TGateWayWriteThread() override;

  // Queues a copy of one whole packet; a count other than the packet's Size
  // is logged and dropped. Any thread; the caller keeps its buffer.
  void GateWayWrite(const uint8_t* bytes, uint32_t count);

  TMainForm* FMainForm = nullptr;  // set before Start
  // Where the write queue lies, for the window's diagnostics. Any thread.
  const void* DataListAddress() const { return &FDataList; }

  // The idle passes of 200 ms after which a keep-alive is queued (101, so the
  // keep-alive goes out on the 102nd empty pass).
  static constexpr int kKeepAliveIdlePasses = 100;
  static constexpr int64_t kIdlePassMs = 200;

 protected:
  void Run() override;
  void WakeForTerminate() override { FDataList.Wake(); }
  void AfterRun() override;
  void DoDestroy() override;

 private:
  plat::TThreadList<TBytes> FDataList;
  int FIdleCount = 0;  // writer thread only
  std::shared_ptr<plat::TIdTCPConnection> FLink;  // this thread's copy of the current link
  uint64_t FLinkSeen = 0;
};
