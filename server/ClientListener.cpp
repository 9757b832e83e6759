// The client listener: its start and the events of each connection.
#include <cerrno>

#include "ClientPacketRules.h"
#include "GateWayWriteThread.h"
#include "Msg_SvrConst.h"
#include "Msg_SvrMain.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/ThreadHooks.h"
#include "shared/ZuCalendarUtil.h"

using plat::Application;

namespace {

// The codes a client may send.
bool IsClientCode(uint32_t cmd) {
  switch (cmd) {
    case DB_BUDDYCHANGE:
    case MSG_1005:
    case MSG_LOGIN:
    case MSG_LOGOUT:
    case MSG_CURSTATE:
    case MSG_WRITEDATA_1012:
    case MSG_1013:
    case MSG_1017:
    case MSG_CONFIRMMSG:
    case MSG_1019:
    case MSG_1023:
    case ILJUNG_WRITEDATA_1027:
    case ILJUNG_WRITEDATA_1029:
    case MSG_CURALIAS:
    case RESERVEMSG_WRITEDATA:
    case MSG_1033:
    case MSG_FILEDATA:
    case MSG_PING:
    case MSG_STATEREPORT:
    case MSG_KEEPALIVE:
    case RESERVEILJUNG_WRITEDATA_1127:
    case RESERVEILJUNG_WRITEDATA_1129:
    case MSG_POLLSEND:
    case MSG_POLLSELECT:
    case CHAT_DATA:
    case CHAT_DATA_2010:
    case MSG_6001:
      return true;
    default:
      return false;
  }
}

}  // namespace

void TMainForm::StartMsgServer() {
  try {
    // A start while the listener runs keeps its binding and socket: live
    // connections and the listening socket are never freed under their
    // threads. The rest of the start (line, log copy, notice) runs again.
    if (!TCP_MsgServer.Active()) {
      const int port = plat::StrToIntDef(FListenPort, DEFAULT_LISTEN_PORT);
      // A port outside 1..65535 cannot be bound: the start fails as for a
      // port in use (0, the system's choice, is no port a host can be told).
      if (port < 1 || port > 65535) throw plat::EIdSocketError(EINVAL);
      TCP_MsgServer.Bindings.clear();
      TCP_MsgServer.Bindings.push_back({FListenIp, port});
      TCP_MsgServer.SetActive(true);
    }
    const plat::TIdSocketHandle& binding = TCP_MsgServer.Bindings.front();
    AddSystemLog("o Work : (" + binding.IP + " : " + std::to_string(binding.Port) +
                 ") Message Send Server Start...");

    const std::string folder = plat::ProgramFolder();
    const std::string source = folder + "Log/Server" + FServerSeq + ".log";
    if (!plat::DirectoryExists(folder + "Log")) plat::CreateDir(folder + "Log");
    if (plat::FileExists(source)) {
      std::string date = ZuCalendarUtil::FormatDateText(false, false, plat::Date());
      std::string ymd = date.substr(0, 4) + date.substr(std::min<size_t>(5, date.size()), 2) +
                        date.substr(std::min<size_t>(8, date.size()), 2);
      std::string target =
          folder + "Log/Server" + FServerSeq + "_" + ymd + plat::FormatNow("hhnnss") + ".log";
      plat::CopyFileNoOverwrite(source, target);
      AddSystemLog("o Work : Log File (" + target + ") Copy...");
    }

    plat::SendMessage(Application.Tag.load(), WM_SVR_STARTED, FServerSeqNo, Handle());
  } catch (...) {
    try {
      TCP_MsgServer.SetActive(false);
    } catch (...) {
    }
    Application.Terminate();
  }
}

void TMainForm::TCP_MsgServerConnect(TIdPeerThread& AThread) {
  // A client that sends faster than the gateway takes waits here for room;
  // its connection ending, or the listener's, ends that wait.
  TGateWayWriteThread::WaitForRoomOnThisThread(
      [&AThread] { return AThread.Terminated() || !AThread.Connection().Connected(); },
      [&AThread] { return NextPacketWaiting(AThread.Connection()); });
  // Its log lines and gateway packets go in bulk, and never wait while the
  // thread waits for its client, for room or for another client's socket.
  HoldSystemLogOnThisThread();
  OwnConnection() = &AThread.Connection();
  // A body waits for its bytes as a header does: a client that stops in the
  // middle of a packet holds neither its thread nor what arrived for ever.
  AThread.Connection().SetReadLimit(CLIENT_HEADER_WAIT_MS);
  plat::SetBeforeBlock([this] { SendHeldWork(true); });
  std::lock_guard<plat::TCriticalSection> g(*GPeerListLock);
  AThread.Data = std::make_unique<TClientInfo>(this);
}

void TMainForm::TCP_MsgServerExecute(TIdPeerThread& AThread) {
  plat::TIdTCPConnection& connection = AThread.Connection();
  if (!connection.Connected()) return;
  uint8_t raw[TPacketHeader::SizeOf] = {};
  connection.ReadBuffer(raw, sizeof raw, CLIENT_HEADER_WAIT_MS);
  TPacketHeader header = TPacketHeader::Read(raw);

  if (IsClientCode(header.Cmd)) {
    uint32_t cmd = header.Cmd == CHAT_DATA_2010 ? CHAT_DATA : header.Cmd;
    bool keep = ProcessClientCommand(AThread, cmd, header);
    // What the packets sent together handed to the gateway goes out
    // together, once the last of them is handled.
    if (!NextPacketWaiting(connection)) SendHeldWork();
    if ((header.Cmd == MSG_LOGIN || header.Cmd == MSG_LOGOUT) && !keep) connection.Disconnect();
    return;
  }

  AddSystemLog("o Work : TCP_SND_MSG SERVER Packet Fail Recv Buffer Clear");
  size_t waiting = connection.InputBufferSize();
  AddSystemLog("o Work : TCP_SND_MSG SERVER Packet Fail Before Recv Size : " +
               std::to_string(waiting));
  connection.DiscardInput(waiting);
}

void TMainForm::TCP_MsgServerDisconnect(TIdPeerThread&) {
  SendHeldWork(true);
  OwnConnection() = nullptr;
}

plat::TIdTCPConnection*& OwnConnection() {
  thread_local plat::TIdTCPConnection* own = nullptr;
  return own;
}

void TMainForm::FlushOwnReplies() {
  try {
    if (plat::TIdTCPConnection* own = OwnConnection()) own->FlushPending();
  } catch (const plat::EIdException&) {
    // The connection has failed; its next read says so.
  }
}

void TMainForm::TCP_MsgServerException(TIdPeerThread& AThread, const std::exception& AException) {
  std::string message = AException.what();
  if (message != "Connection Closed Gracefully.")
    AddSystemLog("o Work : Message Server Exception (" + message + ") TIME : " +
                 plat::FormatNow("hh:nn:ss:zzz"));
  plat::TIdTCPConnection& connection = AThread.Connection();
  size_t waiting = connection.InputBufferSize();
  if (waiting > 0) {
    connection.DiscardInput(waiting);
    AddSystemLog("o Error : TCP_MsgServer Exception Connection Input Buffer Clear");
  }
}
