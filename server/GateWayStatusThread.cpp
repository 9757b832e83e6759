/*
 * Turns queued state changes into one list packet per batch. Run waits for a first packet, Gather
 * then sleeps so that more can collect, and SendBatch copies an entry from each packet into one
 * buffer, removing the packets as it goes, and broadcasts the result. The reader thread may append
 * throughout; what arrives after SendBatch has taken its count waits for the next batch.
 */
#include "GateWayStatusThread.h"

#include <cstring>

#include "GateWayobserverThread.h"
#include "Msg_SvrConst.h"
#include "Msg_SvrMain.h"

namespace {

void LogStars(TMainForm& form, size_t stars, const std::string& text, const std::string& message) {
  form.AddSystemLog(std::string(stars, '*'));
  form.AddSystemLog(text);
  form.AddSystemLog("*MSG : " + message);
  form.AddSystemLog(std::string(stars, '*'));
}

}  // namespace

TGateWayStatusThread::~TGateWayStatusThread() {
  Terminate();
  WaitFor();
  Destroy();
}

size_t TGateWayStatusThread::AppendEntry(const TBytes& curState, uint8_t* batch, size_t at) {
  const uint8_t* p = curState.data();
  std::string id = rec::GetText(p, TCurStatePacket::UserID, TCurStatePacket::UserIDWidth);
  // Only the low byte of the sequence and of the state is kept: 300 goes out as 44. The id follows
  // without a terminator, so its end is known only from the length byte, which carries
  // IdLengthBias on top.
  batch[at] = static_cast<uint8_t>(rec::GetU32(p, TCurStatePacket::ServerSeq));
  batch[at + 1] = static_cast<uint8_t>(rec::GetU32(p, TCurStatePacket::State));
  batch[at + 2] = static_cast<uint8_t>(id.size() + TCurStateListPacket::IdLengthBias);
  std::memcpy(batch + at + TCurStateListPacket::EntryHead, id.data(), id.size());
  return TCurStateListPacket::EntryHead + id.size();
}

void TGateWayStatusThread::BeforeRun() {
  FMainForm->AddSystemLog("o GateWay : GateWayStatusThread Start ");
}

void TGateWayStatusThread::Run() {
  if (FDataList.Count() == 0) {
    FDataList.WaitForItem(200, [this] { return Terminated(); });
    return;
  }
  Gather();
  SendBatch();
}

void TGateWayStatusThread::Gather() {
  // The wait grows with the backlog, so that a burst reaches each client as
  // one packet: 200, 500, 900 or 1,400 ms.
  Sleep(200);
  // The count is read anew at each step, so packets arriving during one sleep can bring on the
  // next: 3 after the first 200 ms and 6 after another 300 make 900 ms in all.
  if (FDataList.Count() > 2) Sleep(300);
  if (FDataList.Count() > 5) Sleep(400);
  if (FDataList.Count() > 10) {
    Sleep(500);
    FMainForm->AddSystemLog("o GateWay : Status remainder : " + std::to_string(FDataList.Count()));
  }
}

void TGateWayStatusThread::SendBatch() {
  const size_t count = FDataList.Count();
  // The surplus per packet also covers the list's own header: one packet gives 36 bytes for at
  // most 8 + 23 = 31. This needs a count of at least one, which Run has checked.
  TBytes batch(TCurStatePacket::SizeOf * count, 0);  // an entry is at most 23 bytes
  size_t at = TPacketHeader::SizeOf;
  try {
    for (size_t i = 0; i < count; ++i) {
      const TBytes& packet = *FDataList.Oldest();
      TPacketHeader h = TPacketHeader::Read(packet.data());
      // The block's real length is tested, since AppendEntry reads at fixed offsets without
      // checking.
      if (h.Cmd == MSG_CURSTATE && packet.size() >= TCurStatePacket::SizeOf) {
        at += AppendEntry(packet, batch.data(), at);
      } else if (h.Cmd == MSG_CURSTATE) {
        FMainForm->AddSystemLog("o GateWay : MSG_CURSTATE Packet Size Fail : " +
                                std::to_string(h.Size));
      }
      try {
        FDataList.RemoveOldest();
      } catch (const std::exception& e) {
        LogStars(*FMainForm, 45, "*ADMIN THREAD CURSTATE Memory Free Except  *", e.what());
      }
    }
  } catch (const std::exception& e) {
    // Ends the gathering only; the entries packed so far are still sent below.
    LogStars(*FMainForm, 45, "*ADMIN THREAD CURSTATE MakeSendData Except  *", e.what());
  }
  try {
    // Written last, when the total is known: entries of 10 and 12 bytes give a Size of 8 + 10 + 12
    // = 30.
    TPacketHeader{MSG_CURSTATELIST, static_cast<uint32_t>(at)}.Write(batch.data());
    TGateWayobserverThread* observer = FMainForm->FGateWayObserverThread.load();
    FMainForm->BroadcastBuffer(batch.data(), static_cast<int32_t>(at),
                               observer ? &observer->FSuspectPeer : nullptr);
  } catch (const std::exception& e) {
    LogStars(*FMainForm, 36, "*ADMIN THREAD MSG_CURSTATE Except  *", e.what());
  }
}

void TGateWayStatusThread::AfterRun() {
  FMainForm->AddSystemLog("o GateWay : GateWay Status Destory ");
  TGateWayStatusThread* self = this;
  FMainForm->FGateWayStatusThread.compare_exchange_strong(self, nullptr);
}

void TGateWayStatusThread::DoDestroy() { FDataList.Clear(); }
