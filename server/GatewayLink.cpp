// The gateway link: connecting, registering, starting the gateway threads,
// and reconnecting by timer. Main thread, apart from GateWayWrite.
#include <stdexcept>

#include "ClientPacketRules.h"
#include "GateWayBufferThread.h"
#include "GateWayProcessThread.h"
#include "GateWayStatusThread.h"
#include "GateWayWriteThread.h"
#include "GateWayobserverThread.h"
#include "Msg_SvrConst.h"
#include "Msg_SvrMain.h"
#include "PacketBuffers.h"
#include "platform/Text.h"
#include "platform/ThreadHooks.h"

namespace {

TBytes RegisterPacket(const TMainForm& form) {
  TBytes packet = NewPacket(ADMIN_SERVER_REGISTER, TServerRegisterPacket::SizeOf);
  uint8_t* p = packet.data();
  using R = TServerRegisterPacket;
  rec::PutI32(p, R::ServerSeq, plat::StrToIntDef(form.FServerSeq, 1));
  rec::PutText(p, R::ServerId, R::ServerIdWidth, form.FServerId);
  rec::PutText(p, R::ListenIp, R::ListenIpWidth, form.FListenIp);
  rec::PutText(p, R::AltIp, R::AltIpWidth, form.FAltIp);
  rec::PutI32(p, R::ListenPort, plat::StrToIntDef(form.FListenPort, DEFAULT_REGISTER_PORT));
  rec::PutI32(p, R::Hundred, 100);
  return packet;
}

// The starters' shared pattern: nothing when the thread runs already;
// otherwise create, set up, start; a failure stops the half-made thread.
template <class T, class Setup>
bool StartThread(TMainForm& form, std::atomic<T*>& reference, Setup setup) {
  if (reference.load()) return false;
  T* thread = nullptr;
  try {
    thread = new T;
    reference.store(thread);
    thread->FMainForm = &form;
    setup(*thread);
    thread->FreeOnTerminate = true;
    thread->Start();
    return true;
  } catch (...) {
    if (thread) {
      reference.store(nullptr);
      delete thread;  // never ran: nothing else can hold it
    }
    throw;
  }
}

}  // namespace

void TMainForm::GateWayConnect() {
  // The window's messages and timers are handled while the connection is
  // made: none of them may start a second attempt on the same client.
  if (FConnecting.exchange(true)) return;
  try {
    GateWayTCPClient.Host = FGateWayHost;
    GateWayTCPClient.Port = plat::StrToIntDef(FGateWayPort, DEFAULT_GATEWAY_PORT);
    if (GateWayTCPClient.Connected()) GateWayTCPClient.Disconnect();
    GateWayTCPClient.Connect(GATEWAY_CONNECT_TIMEOUT_MS);
    // A shutdown begun while the connection was made: the new link is
    // neither registered nor given threads.
    if (FStopReconnect.load()) {
      GateWayTCPClient.Disconnect();
      throw std::runtime_error("closing");
    }
    // Straight to the socket: the writer does not exist yet, or holds back
    // while Tag says the link is being made again.
    TBytes registration = RegisterPacket(*this);
    GateWayTCPClient.WriteBuffer(registration.data(), registration.size());
    GateWayObserverThreadStart();
    GateWayProcessThreadStart();
    GateWayStatusThreadStart();
    GateWayBufferThreadStart();
    GateWayWriteThreadStart();
    GateWayTCPClient.Tag.store(0);
  } catch (...) {
    AddSystemLog("GateWayConnect Except ");
  }
  FConnecting.store(false);
}

void TMainForm::GateWayObserverThreadStart() {
  try {
    StartThread(*this, FGateWayObserverThread,
                [](TGateWayobserverThread& t) { t.FSuspectPeer.Clear(); });
  } catch (...) {
  }
}

void TMainForm::GateWayProcessThreadStart() {
  if (FGateWayProcessThread.load()) {
    AddSystemLog("o Work : GateWayProcessThreadStart Exists");
    return;
  }
  try {
    StartThread(*this, FGateWayProcessThread, [](TGateWayProcessThread&) {});
  } catch (...) {
  }
}

void TMainForm::GateWayStatusThreadStart() {
  if (FGateWayStatusThread.load()) {
    AddSystemLog("o Work : GateWayStatusThreadStart Exists");
    return;
  }
  try {
    StartThread(*this, FGateWayStatusThread, [](TGateWayStatusThread&) {});
  } catch (...) {
  }
}

void TMainForm::GateWayBufferThreadStart() {
  try {
    bool started = StartThread(*this, FGateWayBufferThread, [this](TGateWayBufferThread& t) {
      TGateWayProcessThread* process = FGateWayProcessThread.load();
      TGateWayStatusThread* status = FGateWayStatusThread.load();
      if (!process || !status) throw std::runtime_error("queue missing");
      t.FClient = &GateWayTCPClient;
      t.FProcessQueue = &process->FDataList;
      t.FStatusQueue = &status->FDataList;
    });
    if (started) AddSystemLog("o GateWay : GateWayBufferThread Create ");
  } catch (...) {
    AddSystemLog("o Work : GateWayBufferThread Destory ");
  }
}

void TMainForm::GateWayWriteThreadStart() {
  try {
    StartThread(*this, FGateWayWriteThread,
                [this](TGateWayWriteThread& t) { t.CountAlso(FLostReturns.HeldCounter()); });
  } catch (...) {
  }
}

void TMainForm::Timer2Timer() {
  Timer2.SetEnabled(false);  // each arming gives at most one attempt
  if (FStopReconnect.load()) return;
  // Fired while an attempt waits for its connection: that attempt stands,
  // and the reader arms the timer again if the link stays down.
  if (FConnecting.load()) return;
  if (!FClosing.load()) GateWayTCPClient.Tag.store(GATEWAY_CLIENT_DISABLE);
  FReconnected.store(true);
  AddSystemLog("o GateWay Client Disconnect");
  AddSystemLog("o GateWay Client Reconnect Start");
  GateWayConnect();
  AddSystemLog("o GateWay Client Reconnect End ");
}

void TMainForm::GateWayWrite(const uint8_t* bytes, uint32_t count) {
  // Without a writer (before the first link, or at shutdown) nothing happens.
  if (TGateWayWriteThread* writer = FGateWayWriteThread.load(std::memory_order_acquire))
    writer->GateWayWrite(bytes, count);
}

void TMainForm::SendHeldWork(bool trim) {
  // Everything held goes before any wait: the log lines, the packets for
  // the gateway while its queue has room, the client's held
  // acknowledgements; then the packets that found no room wait for it, and
  // the thread waits while the log's queue is past its bound.
  plat::THandingOver handing;
  EndClientBatch();
  SendHeldSystemLog(trim);
  TGateWayWriteThread* writer = FGateWayWriteThread.load(std::memory_order_acquire);
  bool handed = true;
  if (writer)
    handed = writer->SendHeld(/*mayWait=*/false);
  else
    TGateWayWriteThread::DropHeld();
  FlushOwnReplies();
  if (!handed) {
    // What waits for room counts as the client's: past the budget, a cut
    // of its connection ends the wait (the packets go with a line each).
    plat::TIdTCPConnection* own = OwnConnection();
    const auto held = static_cast<int64_t>(TGateWayWriteThread::HeldBytes());
    if (own) own->HoldInput(held);
    writer->SendHeld(/*mayWait=*/true);
    if (own) own->HoldInput(-held);
  }
  if (TLogThread* log = FSystemLog.load(std::memory_order_acquire)) log->WaitForRoom();
  if (trim) {
    ReleasePacketBuffers();
    TGateWayWriteThread::ReleaseHeldBlock();
  }
}

void TMainForm::GateWayWrite(TBytes&& packet) {
  if (TGateWayWriteThread* writer = FGateWayWriteThread.load(std::memory_order_acquire))
    writer->GateWayWrite(std::move(packet));
}

void TMainForm::GateWayWrite(const TPacketHeader& header, const uint8_t* body) {
  if (TGateWayWriteThread* writer = FGateWayWriteThread.load(std::memory_order_acquire))
    writer->GateWayWrite(header, body);
}
