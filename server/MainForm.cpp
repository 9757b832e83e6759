#include "Msg_SvrMain.h"

#include <cstring>

#include "GateWayBufferThread.h"
#include "Msg_SvrConst.h"
#include "platform/IdThread.h"

plat::TCriticalSection* GPeerListLock = nullptr;
bool GEventChatSent = false;
bool GEventMsgSent = false;
bool GEventPollSent = false;
bool GEventUserLogin = false;

TMainForm::TMainForm() {
  Caption = "Quillet Standard Messanger Server";
  FPeerList = &TCP_MsgServer.Threads();
  Timer2.SetInterval(RECONNECT_INTERVAL_MS);
  Timer2.OnTimer = [this] { Timer2Timer(); };

  TCP_MsgServer.ListenQueue = 4000;
  TCP_MsgServer.OnConnect = [this](TIdPeerThread& t) { TCP_MsgServerConnect(t); };
  TCP_MsgServer.OnExecute = [this](TIdPeerThread& t) { TCP_MsgServerExecute(t); };
  TCP_MsgServer.OnDisconnect = [this](TIdPeerThread& t) { TCP_MsgServerDisconnect(t); };
  TCP_MsgServer.OnException = [this](TIdPeerThread& t, const std::exception& e) {
    TCP_MsgServerException(t, e);
  };
  TCP_MsgServer.OnWriteCut = [this](TIdPeerThread& t, plat::TIdTCPConnection::TCut why,
                                    size_t waiting) { WriteCut(t, why, waiting); };
  TCP_MsgServer.OnAcceptError = [this](int err) {
    AddSystemLog("o Error : Client Accept Fail (" + std::string(std::strerror(err)) +
                 ") Waiting Connections Closed");
  };
  // Clients never take the last descriptors: the host's requests and the
  // server's answers to it, the gateway's next link (and its name look-up),
  // a new day's log files and the user list file still find theirs while
  // clients hold all they may.
  TCP_MsgServer.ReservedDescriptors = 16;

  // The class library's handling of a failing create handler: the error box,
  // and the window goes on without the steps behind the failure.
  try {
    FormCreate();
  } catch (const plat::EWindowError& e) {
    // Without a window the host can neither reach nor embed the server: end,
    // and let a supervisor see the failure.
    plat::Application.ShowException(e);
    plat::Application.ExitCode.store(1);
    plat::Application.Terminate();
  } catch (const std::exception& e) {
    plat::Application.ShowException(e);
  }
}

TMainForm::~TMainForm() {
  // The program ends here: nothing may outlive the window that its threads
  // point to, so every thread is ended and waited for.
  FCloseStarted = true;
  FClosing.store(true);
  FStopReconnect.store(true);
  Timer2.SetEnabled(false);
  GateWayTCPClient.Disconnect();
  // The gateway reader is the one thread besides this one that can switch
  // the listener on: it ends first, so that no connection thread starts
  // after the listener is switched off below.
  if (TGateWayBufferThread* reader = FGateWayBufferThread.load()) {
    reader->Terminate();
    reader->WaitFor();
  }
  // Closes every connection and returns once each connection thread has
  // ended and been joined; what still waits for a client goes with it.
  TCP_MsgServer.SetActive(false);
  TCP_MsgServer.EndBacklogs();
  // The gateway threads and the log writers: ended, joined and freed.
  plat::EndSelfFreeingThreads();
  DestroyHandle();
  // The log view's last work, while the view still exists.
  plat::Application.ProcessMessages();
  // No thread is left that could take the lock.
  TCP_MsgServer.ListGuard = nullptr;
  delete GPeerListLock;
  GPeerListLock = nullptr;
}

int64_t TMainForm::WndProc(const plat::TMessage& m) {
  switch (m.Msg) {
    case WM_SVR_CLOSE:
      WMSvrClose();
      return 0;
    case WM_SVR_SETBOUNDS:
      WMSvrSetBounds();
      return 0;
    case plat::WM_COPYDATA:
      return WMCopyData(m);
    default:
      return TForm::WndProc(m);
  }
}
