// Client packets that go to the gateway alone: messages, reserved messages,
// schedules, polls, poll answers and read receipts.
#include <algorithm>

#include "ClientPacketRules.h"
#include "Msg_SvrConst.h"
#include "Msg_SvrMain.h"
#include "PacketBuffers.h"
#include "RecipientPacket.h"
#include "platform/Text.h"
#include "shared/LogValue.h"

namespace {

// The handlers' Korean texts, converted once.
struct TLabels {
  std::string Message = plat::Cp949("메시지");
  std::string MessageLabel = plat::Cp949("메시지 수신 - Send ID : ");
  std::string ReserveLabel = plat::Cp949("예약 메시지 수신 - Reserve Send ID : ");
  std::string PollLabel = plat::Cp949("설문 수신 - Send ID : ");
  std::string PollAnswerLabel = plat::Cp949("설문 응답 수신 - Send ID : ");
  std::string Receipt = plat::Cp949("수신확인");
};

const TLabels& Labels() {
  static const TLabels labels;
  return labels;
}

// One received recipient packet, read whole and checked against its layout.
struct TReceived {
  TBytes Packet;
  TListPlace Place;
  std::string List;
  std::string SendID;
  int32_t Count = 0;
};

// Fills r, all but the packet itself, from a packet of size bytes: its head
// (layout.HeadSize bytes) and what follows the head (tail).
void Describe(const THeadLayout& layout, const uint8_t* head, const uint8_t* tail, uint32_t size,
              bool exactList, TReceived& r) {
  if (!LocateList(layout, head, size, r.Place))
    throw EBadClientPacket("part or list lengths do not fit its Size");
  r.List = ReadList(tail + (r.Place.Start - layout.HeadSize), r.Place.Length, exactList);
  r.Count = TMainForm::CountSeparators(r.List, "|");
  if (layout.SendID != 0)
    r.SendID = rec::GetText(head, layout.SendID, layout.HeadSize - layout.SendID);
}

TReceived ReadRecipientPacket(TIdPeerThread& AThread, const TPacketHeader& header,
                              const THeadLayout& layout, bool exactList) {
  TReceived r;
  r.Packet = ReadClientPacket(AThread, header, layout.HeadSize);
  Describe(layout, r.Packet.data(), r.Packet.data() + layout.HeadSize, header.Size, exactList, r);
  return r;
}

// The packet of the header and the body behind it, as one.
TBytes WholePacket(const TPacketHeader& header, const uint8_t* body) {
  TBytes packet = TakePacketBuffer();
  packet.resize(TPacketHeader::SizeOf);
  header.Write(packet.data());
  packet.insert(packet.end(), body, body + (header.Size - TPacketHeader::SizeOf));
  return packet;
}

// As ReadRecipientPacket with an exact list, for a packet whose body has
// arrived whole in the input buffer: the body is taken from there (and
// returned; valid until the connection is read again) and r gets all but the
// packet itself. nullptr, and nothing taken, when the body has not arrived
// whole.
const uint8_t* TakeRecipientPacket(TIdPeerThread& AThread, const TPacketHeader& header,
                                   const THeadLayout& layout, TReceived& r) {
  CheckClientSize(header, layout.HeadSize);
  const uint8_t* body = AThread.Connection().TakeInput(header.Size - TPacketHeader::SizeOf);
  if (!body) return nullptr;
  const uint32_t inHead = layout.HeadSize - TPacketHeader::SizeOf;  // body bytes in the head
  uint8_t head[512];  // the largest head is 452 bytes
  header.Write(head);
  std::copy(body, body + inHead, head + TPacketHeader::SizeOf);
  Describe(layout, head, body + inHead, header.Size, true, r);
  return body;
}

// Rebuilt in place: the list text back at its start, its length and Size
// set, nothing behind it; the packet is then exactly the rebuilt one.
TBytes RebuildInPlace(const THeadLayout& layout, TReceived& r) {
  uint8_t* p = r.Packet.data();
  const auto length = static_cast<uint32_t>(r.List.size());
  rec::PutU32(p, layout.ListField, length);
  rec::PutU32(p, 4, r.Place.Start + length);
  r.Packet.resize(r.Place.Start + length);
  return std::move(r.Packet);
}

}  // namespace

void TMainForm::HandleWriteData(TIdPeerThread& AThread, const TPacketHeader& header) {
  // The busiest path of the server: a packet that has arrived whole is
  // handled where it lies in the input buffer, and copied only once, to the
  // gateway.
  TReceived r;
  const uint8_t* body = TakeRecipientPacket(AThread, header, layouts::WriteData, r);
  if (!body) r = ReadRecipientPacket(AThread, header, layouts::WriteData, true);
  if (!IsOwnUser(AThread, r.SendID) || r.Count == 0) return;
  std::string summary = RecipientSummary(r.List, r.Count);
  // Each line built in place, in a buffer this thread keeps: the busiest
  // path of the server allocates nothing for its lines.
  thread_local std::string line;
  line.assign(Labels().MessageLabel);
  AppendLogValue(line, r.SendID);
  line.append(",  Recv ID : ").append(summary);
  AddSystemLog(line);
  LogAmountData(Labels().Message, r.SendID, "", summary, AThread.Connection().PeerIP());
  int32_t rebuilt = 0;
  if (r.Count == 1 && body) {
    GateWayWrite(header, body);
  } else if (r.Count == 1) {
    GateWayWrite(std::move(r.Packet));
  } else {
    if (body) r.Packet = WholePacket(header, body);
    TBytes copy;
    rebuilt = RepackWriteDataStream(r.Packet, copy, r.List);
    GateWayWrite(std::move(copy));
  }
  line.assign(Labels().MessageLabel);
  AppendLogValue(line, r.SendID);
  line.append(",  SRC SIZE[");
  line.append(std::to_string(header.Size)).append("][").append(std::to_string(rebuilt)).append("]");
  AddSystemLog(line);
}

void TMainForm::HandleReserveMsg(TIdPeerThread& AThread, const TPacketHeader& header) {
  TReceived r = ReadRecipientPacket(AThread, header, layouts::WriteData, false);
  if (!IsOwnUser(AThread, r.SendID) || r.Count == 0) return;
  std::string summary = RecipientSummary(r.List, r.Count);
  AddSystemLog(Labels().ReserveLabel + LogValue(r.SendID) + ",  Recv ID : " + summary);
  LogAmountData(Labels().Message, r.SendID, "", summary, AThread.Connection().PeerIP());
  EventMsgSent(AThread, r.Packet.data(), r.Packet.size());
  if (r.Count == 1) {
    GateWayWrite(std::move(r.Packet));
  } else {
    TBytes copy(r.Packet.size());
    copy.resize(static_cast<size_t>(RepackWriteData(r.Packet.data(), copy.data(), r.List)));
    GateWayWrite(std::move(copy));
  }
}

void TMainForm::HandleIljungData(TIdPeerThread& AThread, const TPacketHeader& header) {
  TReceived r = ReadRecipientPacket(AThread, header, layouts::Iljung, false);
  // A schedule names no sender, but only a logged-in client may relay one.
  if (!HasLoggedIn(AThread) || r.Count == 0) return;
  GateWayWrite(RebuildInPlace(layouts::Iljung, r));
}

void TMainForm::HandlePollSend(TIdPeerThread& AThread, const TPacketHeader& header) {
  TReceived r = ReadRecipientPacket(AThread, header, layouts::PollSend, false);
  if (!IsOwnUser(AThread, r.SendID) || r.Count == 0) return;
  AddSystemLog(Labels().PollLabel + LogValue(r.SendID) + ",  Recv ID : " +
               RecipientSummary(r.List, r.Count));
  EventPollSent(AThread, r.Packet.data(), r.Packet.size());
  GateWayWrite(RebuildInPlace(layouts::PollSend, r));
}

void TMainForm::HandlePollSelect(TIdPeerThread& AThread, const TPacketHeader& header) {
  TReceived r = ReadRecipientPacket(AThread, header, layouts::PollSelect, false);
  if (!IsOwnUser(AThread, r.SendID) || r.Count == 0) return;
  AddSystemLog(Labels().PollAnswerLabel + LogValue(r.SendID) + ",  Recv ID : " +
               RecipientSummary(r.List, r.Count));
  GateWayWrite(RebuildInPlace(layouts::PollSelect, r));
}

void TMainForm::HandleConfirmMsg(TIdPeerThread& AThread, const uint8_t* packet) {
  uint8_t copy[TConfirmMsgPacket::SizeOf];
  std::copy(packet, packet + sizeof copy, copy);
  std::string sendId =
      rec::GetText(copy, TConfirmMsgPacket::SendID, TConfirmMsgPacket::SendIDWidth);
  if (!IsOwnUser(AThread, sendId)) return;
  std::string target =
      rec::GetText(copy, TConfirmMsgPacket::TargetID, TConfirmMsgPacket::TargetIDWidth);
  std::string text =
      rec::GetText(copy, TConfirmMsgPacket::ConfirmText, TConfirmMsgPacket::ConfirmTextWidth);
  LogAmountData(Labels().Receipt, sendId, "", target + " (" + text + ")", "");
  if (target.empty()) return;
  rec::PutU32(copy, 4, TConfirmMsgPacket::SizeOf);
  GateWayWrite(copy, TConfirmMsgPacket::SizeOf);
}
