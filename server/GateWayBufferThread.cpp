/*
 * Moves packets from the gateway link into two queues, one packet per pass of Run. A pass
 * refreshes the thread's own copy of the link, waits for room, reads the header, then the whole
 * packet, and acts on its command. A failed read closes the socket, since the stream can no longer
 * be trusted to stand at a header, and LinkDown then sees to the reconnection. The form, client
 * and queue pointers must be set before the thread starts.
 */
#include "GateWayBufferThread.h"

#include "Msg_SvrConst.h"
#include "Msg_SvrMain.h"
#include "PacketReader.h"

TGateWayBufferThread::~TGateWayBufferThread() {
  Terminate();
  WaitFor();
  if (Started()) Destroy();  // one that never ran has nothing to report
}

void TGateWayBufferThread::Run() {
  FClient->Refresh(FLink, FLinkSeen);
  if (FLink && FLink->Connected() && FClient->Tag.load() != GATEWAY_CLIENT_DISABLE)
    ReadOnePacket(*FLink);
  else
    LinkDown();
}

bool TGateWayBufferThread::WaitForRoom(plat::TIdTCPConnection& link) {
  auto stop = [&] { return Terminated() || !link.Connected(); };
  // Both queues need room because the command that picks one has not been read yet; a full status
  // queue therefore holds back the dispatcher's packets too.
  return FProcessQueue->WaitForRoom(kProcessQueueLimit, 0, kRoomLookMs, stop) &&
         FStatusQueue->WaitForRoom(kStatusQueueLimit, 0, kRoomLookMs, stop);
}

void TGateWayBufferThread::ReadOnePacket(plat::TIdTCPConnection& link) {
  if (!WaitForRoom(link)) return;
  TPacketHeader header;
  try {
    uint8_t raw[TPacketHeader::SizeOf];
    link.ReadBuffer(raw, sizeof raw);
    header = TPacketHeader::Read(raw);
    // Size counts the 8 header bytes as well: 8 is a packet without a body, while 7 is refused
    // before a body length is worked out from it.
    if (header.Size < TPacketHeader::SizeOf || header.Size > kMaxPacketSize)
      throw plat::EIdException("Packet Size " + std::to_string(header.Size) + " out of range (Cmd " +
                               std::to_string(header.Cmd) + ")");
  } catch (const std::exception& e) {
    FMainForm->AddSystemLog(std::string("o GateWay : GateWay ReadBuffer Connection Exception : ") +
                            e.what());
    link.DisconnectSocket();
    return;
  }
  try {
    // A Size that is announced and never sent costs nothing.
    TBytes block = ReadWholePacket(link, header);
    // The block has been read whole even for the two commands that ignore it, which leaves the
    // stream at the next header.
    switch (header.Cmd) {
      case MSG_CURSTATE:
        FStatusQueue->Add(std::move(block));
        break;
      case ADMIN_SERVER_START:
        if (!FMainForm->FReconnected.load()) FMainForm->StartMsgServer();
        break;
      case ADMIN_SERVER_DISCONNECT:
        FMainForm->GateWayTCPClient.Disconnect();
        break;
      default:
        FProcessQueue->Add(std::move(block));
        break;
    }
  } catch (const std::exception& e) {
    FMainForm->AddSystemLog(std::string("o GateWay : GateWay ReadBuffer Exception : ") + e.what());
    link.DisconnectSocket();
  }
}

void TGateWayBufferThread::LinkDown() {
  FMainForm->AddSystemLog("o GateWay : GateWayBufferThread GATEWAY_CLIENT_DISABLE ");
  try {
    // An attempt slower than this look (a slow name look-up, say) is left
    // alone: closing its new link or arming a second attempt would only
    // drop the link it is about to register.
    if (FMainForm->FConnecting.load()) {
      Sleep(kDownSleepMs);
      return;
    }
    FClient->DisconnectSocket();
    FClient->Disconnect();
    // Armed first, checked after: a stop flagged at any moment before the check turns the timer
    // off again. With the check first, a stop flagged between the two steps would leave the timer
    // armed.
    FMainForm->Timer2.SetEnabled(true);
    if (FMainForm->FStopReconnect.load()) {
      FMainForm->Timer2.SetEnabled(false);
      Terminate();
      return;
    }
    Sleep(kDownSleepMs);
  } catch (const std::exception& e) {
    FMainForm->AddSystemLog(std::string("o GateWay : GateWayBufferThread Reconnection Except : ") +
                            e.what());
  }
}

void TGateWayBufferThread::AfterRun() {
  FMainForm->AddSystemLog("o GateWay : GateWay Buffer Thread Destory ");
}

void TGateWayBufferThread::DoDestroy() {
  FLink.reset();
  FMainForm->AddSystemLog("o GateWay : GateWayBufferThread Destory ");
  TGateWayBufferThread* self = this;
  FMainForm->FGateWayBufferThread.compare_exchange_strong(self, nullptr);
}
