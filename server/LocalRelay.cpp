// Chat, file data and MSG_6001 from clients: handed to the recipients
// connected here first, the rest to the gateway.
#include "LocalRelay.h"

#include <cstring>
#include <string_view>

#include "ClientPacketRules.h"
#include "Msg_SvrConst.h"
#include "Msg_SvrMain.h"
#include "platform/Text.h"

namespace relay {

const TLocalRule ChatData{&layouts::Chat, &TMainForm::RepackChatData, true, true,
                          TFailLine::SendChatMessageFail};
// A file-data sender that lists itself gets its packet back, like any
// recipient; the copy for the gateway is rebuilt in the packet's own buffer.
const TLocalRule FileData{&layouts::FileData, nullptr, false, false, TFailLine::SendFail};
const TLocalRule Msg6001{&layouts::Msg6001, &TMainForm::RepackMsg6001, false, true,
                         TFailLine::SendFail};

void TLocalRule::Send(TMainForm& form, const uint8_t* packet, size_t size,
                      const std::string& ids) const {
  TServerSite site{form};
  ReturnLost(site, *this, packet, size, ids);
}

}  // namespace relay

namespace {

// One client packet read whole and its list located, counted.
struct TListed {
  TBytes Packet;
  TListPlace Place;
  std::string List;
  int32_t Count = 0;
};

TListed ReadListed(TIdPeerThread& AThread, const TPacketHeader& header, const THeadLayout& layout) {
  TListed r;
  r.Packet = ReadClientPacket(AThread, header, layout.HeadSize);
  if (!LocateList(layout, r.Packet.data(), r.Packet.size(), r.Place))
    throw EBadClientPacket("part or list lengths do not fit its Size");
  r.List = ReadList(r.Packet.data(), r.Place);
  r.Count = TMainForm::CountSeparators(r.List, "|");
  return r;
}

void Relay(TMainForm& form, TIdPeerThread& AThread, const relay::TLocalRule& rule, TListed& r) {
  TServerSite site{form, &AThread};
  // The client's own thread: the only writer of its record.
  const TClientInfo* info = ClientOf(AThread);
  relay::RelayLocal(site, rule, r.Packet, r.Place, r.List, r.Count,
                    info ? std::string_view(info->Mem_ID) : std::string_view());
}

// The chat contents that steer a chat rather than carry text.
constexpr std::string_view kNewChat = "#_@NEWCHATS";
constexpr std::string_view kSteering[] = {"#_@TYPINGST", "#_@TYPINGED", "#_@NUDGECHT"};

bool IsSteering(std::string_view content) {
  for (std::string_view s : kSteering)
    if (content == s) return true;
  return false;
}

// The first four characters of the chat tag (a short text: a length byte,
// then the characters) open an audio/video or screen-sharing chat.
bool IsMediaTag(const uint8_t* packet) {
  constexpr size_t kTag = 20;
  const size_t length = std::min<size_t>(packet[kTag], 4);
  const std::string_view first(reinterpret_cast<const char*>(packet) + kTag + 1, length);
  return first == "_AV_" || first == "_SP_";
}

struct TChatLabels {
  std::string Chat = plat::Cp949("채팅");
  std::string ChatStart = plat::Cp949("채팅시작");
};

const TChatLabels& ChatLabels() {
  static const TChatLabels labels;
  return labels;
}

}  // namespace

void TMainForm::HandleChatData(TIdPeerThread& AThread, const TPacketHeader& header) {
  TListed r = ReadListed(AThread, header, layouts::Chat);
  if (r.Count == 0) return;

  const uint8_t* p = r.Packet.data();
  const int32_t contentLength = rec::GetI32(p, 116);
  const char* contentStart =
      reinterpret_cast<const char*>(p) + layouts::Chat.HeadSize + rec::GetI32(p, 112);
  const std::string_view content(contentStart,
                                 strnlen(contentStart, static_cast<size_t>(contentLength)));

  if (content != kNewChat && !IsSteering(content) && header.Cmd != CHAT_DATA_2010 && !IsMediaTag(p))
    EventChatSent(AThread, p, r.Packet.size());

  if (header.Cmd == CHAT_DATA) {
    const TClientInfo& info = *ClientOf(AThread);
    const bool eleven = contentLength == static_cast<int32_t>(kNewChat.size());
    if (eleven && content == kNewChat) {
      // A new chat window is only noted: nobody receives it.
      LogAmountData(ChatLabels().ChatStart, info.Mem_ID, "", RecipientSummary(r.List, r.Count),
                    info.Mem_PeerIP);
      return;
    }
    if (!(eleven && IsSteering(content)))
      LogAmountData(ChatLabels().Chat, info.Mem_ID, "", RecipientSummary(r.List, r.Count),
                    info.Mem_PeerIP);
  }
  Relay(*this, AThread, relay::ChatData, r);
}

void TMainForm::HandleFileData(TIdPeerThread& AThread, const TPacketHeader& header) {
  TListed r = ReadListed(AThread, header, layouts::FileData);
  if (r.Count > 0) Relay(*this, AThread, relay::FileData, r);
}

void TMainForm::HandleMsg6001(TIdPeerThread& AThread, const TPacketHeader& header) {
  TListed r = ReadListed(AThread, header, layouts::Msg6001);
  if (r.Count > 0) Relay(*this, AThread, relay::Msg6001, r);
}
