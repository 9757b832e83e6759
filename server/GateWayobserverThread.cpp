#include "GateWayobserverThread.h"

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
    noted = FSuspectPeer.Peek();
    if (!noted.Peer) {
      Sleep(kIdleMs);
      return;
    }
    try {
      FMainForm->AddSystemLog(kEquals46);
      Log("Find Lock Suspect Peer Connection             ");
      FMainForm->AddSystemLog("Connection UserID : " + ClientIdOf(*noted.Peer));
      FMainForm->AddSystemLog(kEquals46);
      Sleep(kLookMs);
      if (!FSuspectPeer.Peek().Peer) return;
    } catch (...) {
      FMainForm->AddSystemLog(kEquals46);
      Log("GateWay Observer Step One Except");
      FMainForm->AddSystemLog(kEquals46);
      FSuspectPeer.Clear();
      return;
    }
    try {
      Sleep(kLookMs);
      // The same write still under way, not merely the same connection.
      if (FSuspectPeer.Peek().Write == noted.Write) {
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
