#include "GateWayobserverThread.h"

#include "platform/Clock.h"
#include "platform/IdBacklogSender.h"

namespace {
const std::string kEquals46(46, '=');
}  // namespace

TGateWayobserverThread::~TGateWayobserverThread() {
  Terminate();
  WaitFor();
}

void TGateWayobserverThread::Log(const char* text) { FMainForm->AddSystemLog(text); }

void TGateWayobserverThread::Run() {
  TSuspectCell::TMark noted;
  try {
    // A marked packet that has gone out by now, or whose connection has
    // ended, leaves the cell empty.
    noted = FSuspectPeer.Peek();
    if (!TSuspectCell::Waiting(noted)) {
      if (noted.Peer) FSuspectPeer.Unmark(noted.Write);
      Sleep(kIdleMs);
      return;
    }
    uint64_t taken = 0;  // of the connection's output by its client, at the first look
    try {
      taken = noted.Peer->Connection().Delivered();
      FMainForm->AddSystemLog(kEquals46);
      Log("Find Lock Suspect Peer Connection             ");
      FMainForm->AddSystemLog("Connection UserID : " + ClientIdOf(*noted.Peer));
      FMainForm->AddSystemLog(kEquals46);
      Sleep(kLookMs);
      if (!TSuspectCell::Waiting(FSuspectPeer.Peek())) return;
    } catch (...) {
      FMainForm->AddSystemLog(kEquals46);
      Log("GateWay Observer Step One Except");
      FMainForm->AddSystemLog(kEquals46);
      FSuspectPeer.Clear();
      return;
    }
    try {
      Sleep(kLookMs);
      // The same connection still marked with a packet waiting, and its
      // client took not a byte since the first look, nor for as long as a
      // backlog may stall: it has stopped reading (two marks on it count as
      // one). One that reads, however slowly, is left alone.
      plat::TIdTCPConnection& c = noted.Peer->Connection();
      const TSuspectCell::TMark now = FSuspectPeer.Peek();
      if (now.Peer == noted.Peer && TSuspectCell::Waiting(now) && c.Delivered() == taken &&
          c.TakenNothingFor(plat::TheClock().MonotonicMs()) >= plat::TIdBacklogSender::kStallMs) {
        FMainForm->AddSystemLog(kEquals46);
        Log("Find Lock Criminal Peer Connection            ");
        FMainForm->AddSystemLog("Connection UserID : " + ClientIdOf(*noted.Peer));
        noted.Peer->Connection().DisconnectSocket();
        Log("Criminal Peer Connection Clear");
        FMainForm->AddSystemLog(kEquals46);
      } else {
        FMainForm->AddSystemLog(kEquals46);
        Log("Lock Suspect Peer Connection Clear");
        FMainForm->AddSystemLog(kEquals46);
      }
    } catch (...) {
      FMainForm->AddSystemLog(kEquals46);
      Log("GateWay Observer Step Two Except");
      FMainForm->AddSystemLog(kEquals46);
      FSuspectPeer.Clear();
    }
  } catch (...) {
    FMainForm->AddSystemLog(kEquals46);
    Log("GateWay Observer Except");
    FMainForm->AddSystemLog(kEquals46);
  }
}

void TGateWayobserverThread::AfterRun() {
  FMainForm->AddSystemLog("o GateWay : GateWay Observer Destory ");
  TGateWayobserverThread* self = this;
  FMainForm->FGateWayObserverThread.compare_exchange_strong(self, nullptr);
}
