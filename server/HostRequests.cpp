// What the host asks of the window (stop the listener, write the user list,
// set the bounds) and the window's three hidden diagnostic buttons. Main
// thread, inside the window's message handling.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "GateWayWriteThread.h"
#include "Msg_SvrConst.h"
#include "Msg_SvrMain.h"
#include "platform/Files.h"
#include "shared/LogValue.h"

using plat::Application;

namespace {

const std::string kEquals79(79, '=');

// A request's payload: at most its first 8 bytes, missing ones zero.
int32_t SecondInt32(const std::string& data) {
  uint8_t payload[8] = {};
  std::memcpy(payload, data.data(), std::min(data.size(), sizeof payload));
  return rec::GetI32(payload, 4);
}

// "%P" of the class library: at least 8 upper-case hexadecimal digits (more
// when the address needs them; it is never cut).
std::string AddressText(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08" PRIXPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

}  // namespace

int64_t TMainForm::WMCopyData(const plat::TMessage& message) {
  const int32_t value = SecondInt32(message.Data);
  switch (message.LParam) {
    case COPYDATA_STOP_SERVER:
      StopMsgServer();
      break;
    case COPYDATA_USER_INFO:
      try {
        WriteUserInfoFile();
      } catch (const std::exception& e) {
        // Reported where nobody has to answer it; the host gets no answer.
        AddSystemLog(std::string("o Error : UserInfo File Except : ") + e.what());
        break;
      }
      SendCopyDataInt(Application.Tag.load(), COPYDATA_USER_INFO_DONE, value);
      break;
    default:
      break;  // the server's own answer kinds and everything unlisted
  }
  return 0;
}

// The bounds text this message was to carry is never filled, so the message
// would set every bound to -1; it is ignored instead.
void TMainForm::WMSvrSetBounds() {}

void TMainForm::SendCopyDataInt(plat::HWND target, int32_t kind, int32_t value) {
  uint8_t bytes[4];
  rec::PutI32(bytes, 0, value);
  plat::SendCopyData(target, 0, kind, std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
}

void TMainForm::StopMsgServer() {
  try {
    uint8_t notice[TPacketHeader::SizeOf];
    TPacketHeader{MSG_LOGOUT, TPacketHeader::SizeOf}.Write(notice);
    std::vector<TIdPeerThreadRef> told;  // let go of once the listener is off
    {
      std::lock_guard<std::mutex> listLock(FPeerList->FLock);
      std::lock_guard<plat::TCriticalSection> g(*GPeerListLock);
      // Nothing follows a client's notice: its orderly close begins in the
      // same step (what waits goes out first, then the notice); a later
      // write fails and goes through its writer's failure rule. Never waits.
      for (const TIdPeerThreadRef& entry : FPeerList->Items)
        entry->Connection().Disconnect(plat::TOutPacket::Bytes(notice, sizeof notice));
      // Out of the list in the same step: a client that was told is no
      // longer found, and one found before counts as one to write to
      // (TServerSite::Connected), so what was meant for it goes back rather
      // than being skipped as for a closed recipient.
      told.swap(FPeerList->Items);
    }
    TCP_MsgServer.SetActive(false);
    SendCopyDataInt(Application.Tag.load(), COPYDATA_STOP_RESULT, 1);
  } catch (...) {
    try {
      TCP_MsgServer.SetActive(false);
    } catch (...) {
    }
    SendCopyDataInt(Application.Tag.load(), COPYDATA_STOP_RESULT, 2);
  }
  // The listener's binding always carries the listen address; before the
  // first start there is no binding, and no address to name.
  const std::string ip = TCP_MsgServer.BoundPort() != 0 ? FListenIp : std::string();
  AddSystemLog("o Work : (" + ip + ") Message Send Server Stop...");
}

void TMainForm::WriteUserInfoFile() {
  plat::TTextFile file;
  file.Rewrite(plat::ProgramFolder() + "UserInfo.Tmp");
  {
    std::lock_guard<plat::TCriticalSection> g(*GPeerListLock);
    const auto& items = FPeerList->Items;
    for (size_t i = 0; i < items.size(); ++i) {
      try {
        // A connection whose record is not made yet has no line.
        if (TClientInfo* info = ClientOf(*items[i]))
          file.WriteLine(info->Mem_ID + ":" + info->Mem_Name + ":" + info->Mem_PeerIP + ":" +
                         info->Mem_State + ":");
      } catch (...) {
      }
    }
  }
  file.Close();
}

void TMainForm::Button2Click() { StartMsgServer(); }

void TMainForm::Button3Click() {
  std::lock_guard<plat::TCriticalSection> g(*GPeerListLock);
  const auto& items = FPeerList->Items;
  for (size_t i = items.size(); i-- > 0;) {
    TClientInfo* info = ClientOf(*items[i]);
    if (!info) continue;  // nothing to show yet
    AddSystemLog(kEquals79);
    AddSystemLog(std::string("TClientInfo(AThread.Data).Mem_Logout     : ") +
                 (info->Mem_Logout.load() ? "1" : "0"));
    AddSystemLog("TClientInfo(AThread.Data).Mem_ID         : " + LogValue(info->Mem_ID));
    AddSystemLog("TClientInfo(AThread.Data).Mem_Name       : " + LogValue(info->Mem_Name));
    AddSystemLog("TClientInfo(AThread.Data).Mem_Paycl      : " + info->Mem_Paycl);
    AddSystemLog("TClientInfo(AThread.Data).Mem_GrpName    : " + info->Mem_GrpName);
    AddSystemLog("TClientInfo(AThread.Data).Mem_State      : " + info->Mem_State);
    AddSystemLog("TClientInfo(AThread.Data).Mem_PeerIP     : " + info->Mem_PeerIP);
    AddSystemLog("TClientInfo(AThread.Data).FMem_ThreadID  : " + info->FMem_ThreadID);
    AddSystemLog(kEquals79);
  }
}

void TMainForm::Button4Click() {
  TGateWayWriteThread* writer = FGateWayWriteThread.load();
  AddSystemLog("FGateWay Threadn " + AddressText(writer ? writer->DataListAddress() : nullptr));
  AddSystemLog("FGateWay Threadn " + AddressText(&FSystemLog));
}
