#include "GateWayWriteThread.h"

#include "Msg_SvrConst.h"
#include "Msg_SvrMain.h"
#include "platform/Text.h"

TGateWayWriteThread::~TGateWayWriteThread() {
  Terminate();
  WaitFor();
  Destroy();
}

void TGateWayWriteThread::GateWayWrite(const uint8_t* bytes, uint32_t count) {
  TBytes stream(bytes, bytes + count);
  uint8_t head[TPacketHeader::SizeOf] = {};
  std::copy(bytes, bytes + std::min<uint32_t>(count, TPacketHeader::SizeOf), head);
  TPacketHeader header = TPacketHeader::Read(head);
  if (count == header.Size) {
    FDataList.Add(std::move(stream));
    return;
  }
  static const std::string prefix = plat::Cp949("ㅇ GateWay Error : GateWayWrite Error : Cmd = ");
  FMainForm->AddSystemLog(prefix + std::to_string(header.Cmd) + " Size = " +
                          std::to_string(header.Size) + " BuffSize = " + std::to_string(count));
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
      FDataList.RemoveOldest();  // a failed packet is dropped, not retried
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
}

void TGateWayWriteThread::DoDestroy() {
  FDataList.Clear();
  FLink.reset();
}
