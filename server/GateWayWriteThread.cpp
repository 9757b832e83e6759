#include "GateWayWriteThread.h"

#include <algorithm>
#include <chrono>

#include "Msg_SvrConst.h"
#include "Msg_SvrMain.h"
#include "platform/Text.h"

TGateWayWriteThread::~TGateWayWriteThread() {
  Terminate();
  WaitFor();
  Destroy();
}

namespace {

// Set on client connection threads: they may wait for room in the queue, and
// this tells when their connection has ended.
thread_local std::function<bool()> tConnectionGone;

// How often a waiting client thread looks whether its connection has ended;
// room and the writer's end wake it at once.
constexpr auto kGoneLook = std::chrono::milliseconds(20);

}  // namespace

void TGateWayWriteThread::WaitForRoomOnThisThread(std::function<bool()> gone) {
  tConnectionGone = std::move(gone);
}

void TGateWayWriteThread::GateWayWrite(const uint8_t* bytes, uint32_t count) {
  uint8_t head[TPacketHeader::SizeOf] = {};
  std::copy(bytes, bytes + std::min<uint32_t>(count, TPacketHeader::SizeOf), head);
  TPacketHeader header = TPacketHeader::Read(head);
  // A count below the header's own 8 bytes holds no whole packet, whatever
  // its bytes say.
  if (count < TPacketHeader::SizeOf || count != header.Size) {
    static const std::string prefix =
        plat::Cp949("ㅇ GateWay Error : GateWayWrite Error : Cmd = ");
    FMainForm->AddSystemLog(prefix + std::to_string(header.Cmd) + " Size = " +
                            std::to_string(header.Size) + " BuffSize = " + std::to_string(count));
    return;
  }
  if (TakeRoom(header, count)) FDataList.Add(TBytes(bytes, bytes + count));
}

bool TGateWayWriteThread::TakeRoom(const TPacketHeader& header, uint32_t count) {
  std::unique_lock<std::mutex> g(FRoomLock);
  // Only client connection threads wait: the gateway's own threads and the
  // main thread must never stop on a gateway that does not read (the
  // dispatcher's returns would wait on the very link they answer). What they
  // queue grows only as fast as the gateway itself sends.
  if (tConnectionGone) {
    while (FQueuedBytes > 0 && FQueuedBytes + count > FQueueLimit && !FEnded && !Terminated()) {
      if (tConnectionGone()) {
        g.unlock();
        FMainForm->AddSystemLog("o GateWay : GateWayWrite Wait End, Connection Closed : Cmd = " +
                                std::to_string(header.Cmd) + " Size = " +
                                std::to_string(header.Size));
        return false;
      }
      FRoom.wait_for(g, kGoneLook);
    }
  }
  if (FEnded) return false;  // never to be sent
  FQueuedBytes += count;
  return true;
}

void TGateWayWriteThread::GiveRoom(size_t count) {
  std::lock_guard<std::mutex> g(FRoomLock);
  FQueuedBytes -= std::min(count, FQueuedBytes);
  FRoom.notify_all();
}

void TGateWayWriteThread::ReleaseWaiters(bool ended) {
  std::lock_guard<std::mutex> g(FRoomLock);
  if (ended) FEnded = true;
  FRoom.notify_all();
}

void TGateWayWriteThread::WakeForTerminate() {
  FDataList.Wake();
  ReleaseWaiters(false);
}

void TGateWayWriteThread::Run() {
  plat::TIdTCPClient& client = FMainForm->GateWayTCPClient;
  // The connection first, then Tag: a reconnection raises Tag before it
  // makes the new connection, so a new link is never used before its
  // registration has been written.
  client.Refresh(FLink, FLinkSeen);
  const auto& link = FLink;
  if (!link || !link->Connected() || client.Tag.load() == GATEWAY_CLIENT_DISABLE) {
    Sleep(kIdlePassMs);  // the idle count waits for the link too
    return;
  }
  if (FDataList.Count() > 0) {
    while (TBytes* packet = FDataList.Oldest()) {
      if (!link->Connected()) break;
      try {
        link->WriteBuffer(packet->data(), TPacketHeader::Read(packet->data()).Size);
      } catch (const std::exception& e) {
        FMainForm->AddSystemLog(std::string("o GateWay : GateWay WriteBuffer Exception :") +
                                e.what());
        client.Disconnect();
      }
      const size_t size = packet->size();
      FDataList.RemoveOldest();  // a failed packet is dropped, not retried
      GiveRoom(size);
    }
    FIdleCount = 0;
    return;
  }
  if (FIdleCount > kKeepAliveIdlePasses) {
    uint8_t keepAlive[TPacketHeader::SizeOf];
    TPacketHeader{MSG_KEEPALIVE, TPacketHeader::SizeOf}.Write(keepAlive);
    GateWayWrite(keepAlive, sizeof keepAlive);
    FIdleCount = 0;
    return;
  }
  ++FIdleCount;
  // An idle pass lasts 200 ms, but a packet queued meanwhile ends it at once
  // (the next pass sends it and starts the count afresh).
  FDataList.WaitForItem(kIdlePassMs, [this] { return Terminated(); });
}

void TGateWayWriteThread::AfterRun() {
  TGateWayWriteThread* self = this;
  FMainForm->FGateWayWriteThread.compare_exchange_strong(self, nullptr);
  ReleaseWaiters(true);
}

void TGateWayWriteThread::DoDestroy() {
  ReleaseWaiters(true);
  FDataList.Clear();
  FLink.reset();
}
