// The ordered shutdown that closing the main window runs, and the host's
// request to close it. Main thread.
//
// The shutdown waits for no thread: it closes the links, stops the log
// writers, tells the gateway threads to end and lets the message loop run
// for about a second. The threads are waited for, and GPeerListLock freed,
// when the window is destroyed at program end (MainForm.cpp).
#include "GateWayBufferThread.h"
#include "GateWayProcessThread.h"
#include "GateWayStatusThread.h"
#include "GateWayWriteThread.h"
#include "GateWayobserverThread.h"
#include "Msg_SvrMain.h"
#include "platform/Clock.h"

using plat::Application;

namespace {

constexpr int64_t kSettleMs = 500;
constexpr int kLastPasses = 101;  // 101, not 100
constexpr int64_t kPassMs = 10;

// Tells a gateway thread that exists to terminate; a failure is ignored.
template <class T>
void TellToEnd(std::atomic<T*>& reference) {
  try {
    if (T* thread = reference.load()) thread->Terminate();
  } catch (...) {
  }
}

}  // namespace

void TMainForm::WMSvrClose() {
  // The host's send is answered at once and the close runs right after it,
  // so that what the host asks during the shutdown's last passes is
  // answered as at any other time.
  Application.Post([this] { CloseMainWindow(); });
}

void TMainForm::CloseMainWindow() {
  if (FCloseStarted) return;  // a second request while the shutdown runs
  FCloseStarted = true;
  bool CanClose = false;
  FormCloseQuery(CanClose);
  if (CanClose) Application.Terminate();  // closing the main window ends the program
}

void TMainForm::FormCloseQuery(bool& CanClose) {
  FClosing.store(true);
  FStopReconnect.store(true);
  try {
    GateWayTCPClient.Disconnect();
  } catch (...) {
  }
  Timer2.SetEnabled(false);

  // The program ends: what waits for clients is dropped, and nothing they
  // lost goes back to a gateway that is closed already.
  TCP_MsgServer.EndBacklogs();
  FLostReturns.Drop();
  {
    // Each connection thread ends on its own when its next read fails.
    std::lock_guard<plat::TCriticalSection> g(*GPeerListLock);
    for (const TIdPeerThreadRef& entry : FPeerList->Items) {
      try {
        entry->Connection().DisconnectSocket();
      } catch (...) {
      }
    }
  }

  plat::TheClock().SleepMs(kSettleMs);  // no window message is handled meanwhile
  StopLogThreads();  // from here on every line logged is dropped

  TellToEnd(FGateWayWriteThread);
  TellToEnd(FGateWayBufferThread);
  TellToEnd(FGateWayProcessThread);
  TellToEnd(FGateWayStatusThread);
  TellToEnd(FGateWayObserverThread);

  for (int pass = 0; pass < kLastPasses; ++pass) {
    plat::TheClock().SleepMs(kPassMs);
    Application.ProcessMessages();
  }
  CanClose = true;
}
