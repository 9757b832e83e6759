#include "GateWayobserverThread.h"

#include <algorithm>
#include <vector>

namespace {
const std::string kEquals46(46, '=');
}  // namespace

TGateWayobserverThread::~TGateWayobserverThread() {
  Terminate();
  WaitFor();
}

void TGateWayobserverThread::Log(const char* text) { FMainForm->AddSystemLog(text); }

void TGateWayobserverThread::Run() {
  // Every marked connection is judged at each pass, so that one client that
  // keeps being marked hides no other, and stuck clients are cut together.
  // The lines keep the form of one cell: the suspect names the newest mark,
  // and only a cut adds lines of its own.
  struct TNoted {
    TSuspectCell::TMark Mark;
    uint64_t Taken;  // of the connection's output by its client, at the first look
  };
  std::vector<TNoted> noted;
  TIdPeerThreadRef named;
  try {
    try {
      std::vector<TSuspectCell::TMark> marks = FSuspectPeer.Waiting();
      if (marks.empty()) {
        Sleep(kIdleMs);
        return;
      }
      noted.reserve(marks.size());
      for (TSuspectCell::TMark& m : marks) {
        const uint64_t taken = m.Peer->Connection().Delivered();
        noted.push_back({std::move(m), taken});
      }
      named = std::max_element(noted.begin(), noted.end(), [](const TNoted& a, const TNoted& b) {
                return a.Mark.Order < b.Mark.Order;
              })->Mark.Peer;
      FMainForm->AddSystemLog(kEquals46);
      Log("Find Lock Suspect Peer Connection             ");
      FMainForm->AddSystemLog("Connection UserID : " + ClientIdOf(*named));
      FMainForm->AddSystemLog(kEquals46);
      Sleep(kLookMs);
      // A packet that went out by now ends its connection's watch; the pass
      // ends without a further line once no mark waits at all.
      std::erase_if(noted, [](const TNoted& n) { return !TSuspectCell::Waiting(n.Mark); });
      if (noted.empty() && FSuspectPeer.Waiting().empty()) return;
    } catch (...) {
      FMainForm->AddSystemLog(kEquals46);
      Log("GateWay Observer Step One Except");
      FMainForm->AddSystemLog(kEquals46);
      FSuspectPeer.Clear();
      return;
    }
    try {
      Sleep(kLookMs);
      bool namedCut = false;
      for (const TNoted& n : noted) {
        plat::TIdTCPConnection& c = n.Mark.Peer->Connection();
        // Still waiting, and its client took not a byte between the looks:
        // it has stopped reading.
        if (!TSuspectCell::Waiting(n.Mark) || c.Delivered() != n.Taken) continue;
        FMainForm->AddSystemLog(kEquals46);
        Log("Find Lock Criminal Peer Connection            ");
        FMainForm->AddSystemLog("Connection UserID : " + ClientIdOf(*n.Mark.Peer));
        c.DisconnectSocket();
        Log("Criminal Peer Connection Clear");
        FMainForm->AddSystemLog(kEquals46);
        namedCut = namedCut || n.Mark.Peer == named;
      }
      if (!namedCut) {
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
