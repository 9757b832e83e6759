// TGateWayobserverThread: the stuck-write watchdog. Watches the write-marker
// cell and closes the socket of every client whose watched packet still
// waits after two looks 500 ms apart without the client having taken a byte
// between them.
#pragma once

#include "Msg_SvrMain.h"
#include "platform/IdThread.h"

class TGateWayobserverThread : public plat::TIdThread {
 public:
  TGateWayobserverThread() = default;
  ~TGateWayobserverThread() override;

  TMainForm* FMainForm = nullptr;  // set before Start
  // The write-marker cell. It lives as long as the object, which outlives
  // every writer that can mark it.
  TSuspectCell FSuspectPeer;

  static constexpr int64_t kIdleMs = 5000;
  static constexpr int64_t kLookMs = 500;

 protected:
  void Run() override;
  void AfterRun() override;

 private:
  void Log(const char* text);
};
