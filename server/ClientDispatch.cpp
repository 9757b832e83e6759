// The client command dispatcher: the client's own affairs (login, logout,
// state and alias changes, state report, ping) and the hand-over of relay
// commands to their handlers.
#include <algorithm>
#include <mutex>

#include "ClientPacketRules.h"
#include "GateWayWriteThread.h"
#include "Msg_SvrConst.h"
#include "Msg_SvrMain.h"
#include "PacketBuffers.h"
#include "PacketReader.h"
#include "platform/DateTime.h"
#include "platform/Text.h"
#include "shared/LogValue.h"
#include "shared/ZuCalendarUtil.h"

namespace {

void WriteHeaderOnly(TIdPeerThread& t, uint32_t cmd) {
  uint8_t packet[TPacketHeader::SizeOf];
  TPacketHeader{cmd, TPacketHeader::SizeOf}.Write(packet);
  t.Connection().WriteBuffer(packet, sizeof packet);
}

// Reads the fixed body of a packet whatever its Size says.
TBytes ReadFixed(TIdPeerThread& t, const TPacketHeader& header, size_t size) {
  TBytes packet(size, 0);
  header.Write(packet.data());
  t.Connection().ReadBuffer(packet.data() + TPacketHeader::SizeOf, size - TPacketHeader::SizeOf);
  return packet;
}

const std::string& PollSizeLine(int which) {
  static const std::string line3 =
      plat::Cp949("o GateWay : ADMIN MSG_POLLSEND 수신 받았습니다. 읽어야 할 자료 크기3 : ");
  static const std::string line4 =
      plat::Cp949("o GateWay : ADMIN MSG_POLLSEND 수신 받았습니다. 읽어야 할 자료 크기4 : ");
  return which == 3 ? line3 : line4;
}

// A client that keeps sending gets its acknowledgements, and the gateway and
// the log its work, after this many pulls of more input at the latest.
constexpr int kPullsPerBatch = 4;
thread_local int tPullsInBatch = 0;

bool WholePacketBuffered(plat::TIdTCPConnection& c) {
  const uint8_t* head = c.PeekInput(TPacketHeader::SizeOf);
  if (!head) return false;
  const uint32_t size = TPacketHeader::Read(head).Size;
  return c.PeekInput(std::max<size_t>(size, TPacketHeader::SizeOf)) != nullptr;
}

}  // namespace

bool NextPacketWaiting(plat::TIdTCPConnection& c) {
  if (WholePacketBuffered(c)) return true;
  // What arrived meanwhile joins the batch: fewer, larger writes for a
  // client that sends many packets.
  if (tPullsInBatch >= kPullsPerBatch || !c.PullNoWait()) return false;
  ++tPullsInBatch;
  return WholePacketBuffered(c);
}

void EndClientBatch() { tPullsInBatch = 0; }

void TMainForm::Acknowledge(TIdPeerThread& AThread) {
  // Held back while the client's next packet waits whole in the input
  // buffer, so that a client that sends many packets at once gets their
  // acknowledgements in few sends; otherwise it goes now, with the rest of
  // the thread's work (after what the packets handed to the gateway, and
  // before any wait for room).
  plat::TIdTCPConnection& c = AThread.Connection();
  uint8_t packet[TPacketHeader::SizeOf];
  TPacketHeader{MSG_ACK, TPacketHeader::SizeOf}.Write(packet);
  c.WriteLater(packet, sizeof packet);
  if (!NextPacketWaiting(c)) SendHeldWork();
}

void CheckClientSize(const TPacketHeader& header, uint32_t minSize) {
  if (header.Size < minSize) throw EBadClientPacket("Size below its head");
  if (header.Size > kMaxClientPacketSize) throw EBadClientPacket("Size above the limit");
}

TBytes ReadClientPacket(TIdPeerThread& AThread, const TPacketHeader& header, uint32_t minSize) {
  CheckClientSize(header, minSize);
  return ReadWholePacket(AThread.Connection(), header, TakePacketBuffer());
}

namespace {

// Commands whose packet goes on to the gateway whole; those a client must
// be logged in for (the sender check passes no other).
bool ForwardedWhole(uint32_t cmd, bool& needsLogin) {
  needsLogin = true;
  switch (cmd) {
    case ILJUNG_WRITEDATA_1027:
    case ILJUNG_WRITEDATA_1029:
    case RESERVEILJUNG_WRITEDATA_1127:
    case RESERVEILJUNG_WRITEDATA_1129:
      needsLogin = false;  // read with no sender check
      return true;
    case MSG_WRITEDATA_1012:
    case RESERVEMSG_WRITEDATA:
    case MSG_POLLSEND:
    case MSG_POLLSELECT:
      return true;
    default:
      return false;
  }
}

}  // namespace

void TMainForm::ReserveGatewayRoom(TIdPeerThread& AThread, const TPacketHeader& header) {
  bool needsLogin = false;
  if (!ForwardedWhole(header.Cmd, needsLogin)) return;
  if (header.Size < TPacketHeader::SizeOf || header.Size > kMaxClientPacketSize) return;
  if (needsLogin) {
    const TClientInfo* info = ClientOf(AThread);  // its own thread writes it
    if (!info || info->Mem_ID.empty()) return;
  }
  TGateWayWriteThread* writer = FGateWayWriteThread.load(std::memory_order_acquire);
  if (writer && !writer->ReserveRoom(header.Size)) throw plat::EIdNotConnected();
}

bool TMainForm::ProcessClientCommand(TIdPeerThread& AThread, uint32_t Cmd,
                                     const TPacketHeader& header) {
  TPacketHeader h = header;
  // Room for what goes on to the gateway comes before its body is read;
  // room the command leaves unused goes back when it ends, however it ends.
  ReserveGatewayRoom(AThread, header);
  struct TUnusedRoom {
    TMainForm& Form;
    ~TUnusedRoom() {
      if (TGateWayWriteThread* writer = Form.FGateWayWriteThread.load(std::memory_order_acquire))
        writer->ReleaseUnusedRoom();
    }
  } unusedRoom{*this};
  try {
    switch (Cmd) {
      case DB_BUDDYCHANGE:
      case MSG_1005:
      case MSG_1013:
      case MSG_1017:
      case MSG_1019:
      case MSG_1023:
      case MSG_KEEPALIVE:
        return true;
      case MSG_LOGIN:
        Login(AThread, h);
        return true;
      case MSG_LOGOUT:
        if (TClientInfo* info = ClientOf(AThread)) info->Mem_Logout.store(true);
        return false;
      case MSG_CURSTATE:
        CurState(AThread, h);
        return true;
      case MSG_WRITEDATA_1012:
        h.Cmd = MSG_WRITEDATA;
        HandleWriteData(AThread, h);
        Acknowledge(AThread);
        return true;
      case MSG_CONFIRMMSG: {
        TBytes packet = ReadFixed(AThread, h, TConfirmMsgPacket::SizeOf);
        rec::PutU32(packet.data(), 4, TConfirmMsgPacket::SizeOf);
        HandleConfirmMsg(AThread, packet.data());
        return true;
      }
      case ILJUNG_WRITEDATA_1027:
        h.Cmd = ILJUNG_WRITEDATA;
        HandleIljungData(AThread, h);
        Acknowledge(AThread);
        return true;
      case ILJUNG_WRITEDATA_1029:
        HandleIljungData(AThread, h);
        return true;
      case MSG_CURALIAS:
        CurAlias(AThread, h);
        return true;
      case RESERVEMSG_WRITEDATA:
        HandleReserveMsg(AThread, h);
        Acknowledge(AThread);
        return true;
      case MSG_1033:
        HandleMsg1033(AThread, h);
        return true;
      case MSG_PING:
        WriteHeaderOnly(AThread, MSG_PINGREPLY);
        return true;
      case MSG_STATEREPORT:
        StateReport(AThread, h);
        return true;
      case RESERVEILJUNG_WRITEDATA_1127:
        h.Cmd = RESERVEILJUNG_WRITEDATA;
        HandleIljungData(AThread, h);
        return true;
      case RESERVEILJUNG_WRITEDATA_1129:
        HandleIljungData(AThread, h);
        return true;
      case MSG_POLLSEND:
        AddSystemLog(PollSizeLine(3) + std::to_string(h.Size));
        HandlePollSend(AThread, h);
        Acknowledge(AThread);
        AddSystemLog(PollSizeLine(4) + std::to_string(h.Size));
        return true;
      case MSG_POLLSELECT:
        HandlePollSelect(AThread, h);
        Acknowledge(AThread);
        return true;
      case MSG_FILEDATA:
        HandleFileData(AThread, h);
        return true;
      case CHAT_DATA:
        HandleChatData(AThread, h);
        return true;
      case MSG_6001:
        HandleMsg6001(AThread, h);
        return true;
      default:
        return true;
    }
  } catch (const EBadClientPacket& bad) {
    // Named as the client sent it: the handlers see 1011, 1026 and 1126.
    AddSystemLog("o Error : Client Packet Fail Cmd = " + std::to_string(header.Cmd) +
                 " Size = " + std::to_string(header.Size) + " (" + bad.what() +
                 ") Connection Close");
    AThread.Connection().Disconnect();
    return true;
  }
}

void TMainForm::Login(TIdPeerThread& AThread, const TPacketHeader& header) {
  TBytes login = ReadFixed(AThread, header, TLoginPacket::SizeOf);

  TBytes reply = NewPacket(MSG_LOGINRESULT, TLoginResultPacket::SizeOf);
  std::string stamp =
      ZuCalendarUtil::FormatDateText(true, true, plat::Date()) + " " + plat::FormatNow("hh:nn:ss");
  rec::PutText(reply.data(), TLoginResultPacket::DateTime, TLoginResultPacket::DateTimeWidth,
               stamp);
  AThread.Connection().WriteBuffer(reply.data(), reply.size());

  TClientInfo* info = ClientOf(AThread);
  if (!info) return;  // the record exists from the connect on; never reached
  {
    std::lock_guard<std::mutex> listLock(FPeerList->FLock);
    std::lock_guard<plat::TCriticalSection> peerLock(*GPeerListLock);
    info->Mem_PeerIP = AThread.Connection().PeerIP();
    info->Mem_Name =
        rec::GetText(login.data(), TLoginPacket::UserName, TLoginPacket::UserNameWidth);
    info->Mem_State = std::to_string(rec::GetI32(login.data(), TLoginPacket::State));
    info->Mem_LoginTime = plat::FormatNow("yyyymmddhhnnsszzz");
    {
      std::lock_guard<std::mutex> idLock(info->FIdLock);
      info->Mem_ID = rec::GetText(login.data(), TLoginPacket::UserID, TLoginPacket::UserIDWidth);
    }
    info->Mem_ClientValue1 = rec::GetI32(login.data(), TLoginPacket::ClientValue1);
    info->Mem_ClientValue2 = rec::GetI32(login.data(), TLoginPacket::ClientValue2);
    ResortAfterLogin(AThread);
  }

  TBytes notice = NewPacket(ADMIN_USER_LOGIN, TUserLoginPacket::SizeOf);
  uint8_t* p = notice.data();
  rec::PutI32(p, TUserLoginPacket::ServerSeq, FServerSeqNo);
  rec::PutText(p, TUserLoginPacket::UserID, TUserLoginPacket::UserIDWidth, info->Mem_ID);
  rec::PutI32(p, TUserLoginPacket::One, 1);
  rec::PutText(p, TUserLoginPacket::LoginTime, TUserLoginPacket::LoginTimeWidth,
               info->Mem_LoginTime);
  rec::PutText(p, TUserLoginPacket::PeerIP, TUserLoginPacket::PeerIPWidth, info->Mem_PeerIP);
  rec::PutU32(p, TUserLoginPacket::ThreadID, AThread.ThreadID());
  rec::PutI32(p, TUserLoginPacket::ClientValue1, info->Mem_ClientValue1);
  rec::PutI32(p, TUserLoginPacket::ClientValue2, info->Mem_ClientValue2);
  GateWayWrite(p, TUserLoginPacket::SizeOf);

  AddSystemLog("o Stat : |connect|" + plat::FormatNow("yyyy-mm-dd hh:nn:ss") + "|" +
               LogValue(info->Mem_ID) + "|" + LogValue(info->Mem_Name) + "|" + info->Mem_PeerIP);
  EventUserLogin(AThread);
}

void TMainForm::CurState(TIdPeerThread& AThread, const TPacketHeader& header) {
  TBytes packet = ReadFixed(AThread, header, TCurStatePacket::SizeOf);
  uint8_t* p = packet.data();
  rec::PutU32(p, 4, TCurStatePacket::SizeOf);
  if (!IsOwnUser(AThread, rec::GetText(p, TCurStatePacket::UserID, TCurStatePacket::UserIDWidth)))
    return;
  rec::PutI32(p, TCurStatePacket::ServerSeq, FServerSeqNo);
  {
    std::lock_guard<plat::TCriticalSection> g(*GPeerListLock);
    ClientOf(AThread)->Mem_State = std::to_string(rec::GetI32(p, TCurStatePacket::State));
  }
  GateWayWrite(p, TCurStatePacket::SizeOf);
}

void TMainForm::CurAlias(TIdPeerThread& AThread, const TPacketHeader& header) {
  // The alias packet lives in a buffer of 1,024 bytes: a Size outside the
  // head and that buffer cannot be taken.
  CheckClientSize(header, TCurAliasPacket::HeadSize);
  if (header.Size > TCurAliasPacket::MaxSize) throw EBadClientPacket("Size above 1024");
  TBytes packet(TCurAliasPacket::MaxSize, 0);
  header.Write(packet.data());
  AThread.Connection().ReadBuffer(packet.data() + TPacketHeader::SizeOf,
                                  header.Size - TPacketHeader::SizeOf);
  uint8_t* p = packet.data();
  std::string id = rec::GetText(p, TCurAliasPacket::UserID, TCurAliasPacket::UserIDWidth);
  if (!IsOwnUser(AThread, id)) return;
  rec::PutI32(p, TCurAliasPacket::ServerSeq, FServerSeqNo);
  const std::string alias =
      rec::GetText(p, TCurAliasPacket::Alias, header.Size - TCurAliasPacket::Alias);
  AddSystemLog("o Work : Change Alias: UserID=" + LogValue(id) + ", Alias=" + LogValue(alias));
  GateWayWrite(p, header.Size);
}

void TMainForm::StateReport(TIdPeerThread& AThread, const TPacketHeader& header) {
  TBytes packet = ReadFixed(AThread, header, TStateReportPacket::SizeOf);
  uint8_t* p = packet.data();
  rec::PutU32(p, 4, TStateReportPacket::SizeOf);
  rec::PutI32(p, TStateReportPacket::ServerSeq, FServerSeqNo);
  if (TClientInfo* info = ClientOf(AThread)) {
    std::lock_guard<plat::TCriticalSection> g(*GPeerListLock);
    info->Mem_State = std::to_string(rec::GetI32(p, TStateReportPacket::State));
  }
  GateWayWrite(p, TStateReportPacket::SizeOf);
  AThread.Connection().WriteBuffer(p, TStateReportPacket::SizeOf);
}

void TMainForm::HandleMsg1033(TIdPeerThread& AThread, const TPacketHeader& header) {
  constexpr uint32_t kHead = 320;
  if (header.Size > kMaxClientPacketSize) throw EBadClientPacket("Size above the limit");
  // Nothing of it is kept: one chunk-sized buffer takes the bytes in turn.
  size_t left = std::max(header.Size, kHead) - TPacketHeader::SizeOf;
  TBytes skip(std::min(left, kClientReadChunk));
  while (left > 0) {
    const size_t chunk = std::min(left, skip.size());
    AThread.Connection().ReadBuffer(skip.data(), chunk);
    left -= chunk;
  }
}
