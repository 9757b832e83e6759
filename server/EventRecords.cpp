// Event records: one XML record per event, built on the sending client's
// connection thread and queued for the event log. Values go in as they are,
// unescaped: the log manager reads the records that way.
#include <algorithm>

#include "Msg_SvrConst.h"
#include "Msg_SvrMain.h"
#include "RecipientPacket.h"
#include "platform/DateTime.h"
#include "shared/Quillet_Common.h"

namespace {

// Fields of the heads that the records read, beyond the part layouts.
constexpr size_t kReserveMarker = 188, kReserveMarkerWidth = 40;  // TWriteDataHead
constexpr size_t kChatTag = 20, kChatTagWidth = 81;               // TChatHead
constexpr size_t kEncMarker = 101, kEncMarkerWidth = 11;

// The chat contents that steer a chat rather than say anything.
constexpr const char* kSpecialChats[] = {"#_@NEWCHATS", "#_@TYPINGST", "#_@TYPINGED",
                                         "#_@NUDGECHT"};

// A short text: one length byte, then that many characters, never read past
// its field.
std::string ShortText(const uint8_t* p, size_t off, size_t width) {
  const size_t n = std::min<size_t>(p[off], width - 1);
  return std::string(reinterpret_cast<const char*>(p + off + 1), n);
}

// The variable parts of a packet in wire order, each cut at its first NUL.
struct TParts {
  std::string Text[5];
  std::string List;
};

bool ReadParts(const THeadLayout& layout, const uint8_t* packet, size_t size, TParts& parts) {
  TListPlace place;
  if (packet == nullptr || !LocateList(layout, packet, size, place)) return false;
  size_t at = layout.HeadSize;
  for (uint32_t i = 0; i < layout.PartCount; ++i) {
    const auto length = static_cast<size_t>(rec::GetI32(packet, layout.PartFields[i]));
    parts.Text[i] = rec::GetText(packet, at, length);
    at += length;
  }
  parts.List = ReadList(packet, place);
  return true;
}

// The marker rule: "ENC0" and "ENC1" leave the content as received (the
// client enciphered it, or asked for none); anything else has it enciphered.
struct TMarked {
  const char* Enc;
  std::string Content;
};

TMarked ApplyMarker(const std::string& marker, const std::string& content) {
  if (marker == "ENC0") return {"<enc>0</enc>", content};
  if (marker == "ENC1") return {"<enc>1</enc>", content};
  return {"<enc>1</enc>", Quillet_Common::EncipherText(content)};
}

// The reserved message's marker: the second "|" item of its text at 188.
std::string ReserveMarker(const uint8_t* packet) {
  const std::string field = rec::GetText(packet, kReserveMarker, kReserveMarkerWidth);
  const size_t bar = field.find('|');
  if (bar == std::string::npos) return "";
  const size_t next = field.find('|', bar + 1);
  return field.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1);
}

}  // namespace

// The head every record opens with: event, server, time and the sender as
// its connection's client record stands.
std::string TMainForm::EventHead(const char* event, TIdPeerThread& AThread) const {
  std::string record;
  record.reserve(512);
  record += "<log><event>";
  record += event;
  record += "</event><cat>info</cat><svr>";
  record += FServerId + ":" + FServerSeq + ":" + FListenIp + ":" + FListenPort;
  record += "</svr><time>" + plat::FormatNow("yyyymmddhhnnsszzz") + "</time>";
  const TClientInfo* info = ClientOf(AThread);
  const std::string none;
  record += "<uid>" + (info ? info->Mem_ID : none) + "</uid>";
  record += "<uname>" + (info ? info->Mem_Name : none) + "</uname>";
  record += "<uip>" + (info ? info->Mem_PeerIP : none) + "</uip>";
  return record;
}

void TMainForm::EventUserLogin(TIdPeerThread& AThread) {
  if (!GEventUserLogin) return;
  AddEventLog(EventHead("userlogin", AThread) + "</log>");
}

// The msgsent and pollsent records open with the same head as the login and
// chat records: a record without its "<log>" could not be read back.
void TMainForm::EventMsgSent(TIdPeerThread& AThread, const uint8_t* packet, size_t size) {
  if (!GEventMsgSent) return;
  TParts parts;
  if (!ReadParts(layouts::WriteData, packet, size, parts)) return;
  std::string record = EventHead("msgsent", AThread);
  if (rec::GetI32(packet, layouts::WriteData.PartFields[1]) != 0)
    record += "<afile>" + parts.Text[1] + "</afile>";
  const TMarked marked = ApplyMarker(ReserveMarker(packet), parts.Text[0]);
  record += marked.Enc;
  record += "<cont>" + marked.Content + "</cont></log>";
  AddEventLog(record);
}

void TMainForm::EventPollSent(TIdPeerThread& AThread, const uint8_t* packet, size_t size) {
  if (!GEventPollSent) return;
  TParts parts;  // content, attachment, item
  if (!ReadParts(layouts::PollSend, packet, size, parts)) return;
  std::string record = EventHead("pollsent", AThread);
  record += "<item>" + parts.Text[2] + "</item>";
  if (rec::GetI32(packet, layouts::PollSend.PartFields[1]) > 0)
    record += "<afile>" + parts.Text[1] + "</afile>";
  record += "<cont>" + parts.Text[0] + "</cont></log>";
  AddEventLog(record);
}

void TMainForm::EventChatSent(TIdPeerThread& AThread, const uint8_t* packet, size_t size) {
  if (!GEventChatSent) return;
  TParts parts;  // entry, content
  if (!ReadParts(layouts::Chat, packet, size, parts)) return;
  if (rec::GetU32(packet, 0) == CHAT_DATA_2010) return;
  const std::string& content = parts.Text[1];
  for (const char* special : kSpecialChats)
    if (content == special) return;
  const std::string tag = ShortText(packet, kChatTag, kChatTagWidth).substr(0, 4);
  if (tag == "_AV_" || tag == "_SP_") return;

  const std::string& entry = parts.Text[0];
  const size_t bar = entry.find('|');
  const TMarked marked = ApplyMarker(ShortText(packet, kEncMarker, kEncMarkerWidth), content);
  std::string record = EventHead("chatsent", AThread);
  record += marked.Enc;
  record += "<entry>" + (bar == std::string::npos ? entry : entry.substr(bar + 1)) + "</entry>";
  record += "<rid>" + parts.List + "</rid>";
  record += "<cont>" + marked.Content + "</cont></log>";
  AddEventLog(record);
}
