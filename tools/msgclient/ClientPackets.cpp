/*
 * Builds the packets a client sends and takes the texts out of those it receives. Messages and
 * chats share one builder, which places head, parts and recipient list by a THeadLayout; the two
 * readers use the same layouts in reverse. Strings pass through as raw bytes, so callers convert
 * to and from CP949 themselves.
 */
#include "ClientPackets.h"

#include <algorithm>
#include <cstring>

#include "server/Msg_SvrConst.h"
#include "server/RecipientPacket.h"

namespace msgclient {

std::string RecipientList(const std::vector<std::string>& ids) {
  std::string list;
  for (const std::string& id : ids) list += id + "|";
  return list;
}

TBytes LoginPacket(const std::string& id, const std::string& name) {
  TBytes p = NewPacket(MSG_LOGIN, TLoginPacket::SizeOf);
  rec::PutI32(p.data(), TLoginPacket::State, 1);
  rec::PutText(p.data(), TLoginPacket::UserID, TLoginPacket::UserIDWidth, id);
  rec::PutText(p.data(), TLoginPacket::UserName, TLoginPacket::UserNameWidth, name);
  rec::PutI32(p.data(), TLoginPacket::ClientValue1, 0);
  rec::PutI32(p.data(), TLoginPacket::ClientValue2, 0);
  return p;
}

// Two passes over the parts: the first adds up the size, the second copies. For a chat with entry
// "ann", content "hi" and list "bob|", the size is HeadSize + 3 + 2 + 4 and the list starts at
// HeadSize + 5.
TBytes RecipientPacket(uint32_t cmd, const THeadLayout& layout, const std::vector<std::string>& parts,
                       const std::string& list) {
  // Keeps i within both PartFields and parts. When fewer parts are given than the layout has, the
  // remaining length fields stay zero.
  const size_t count = std::min<size_t>(layout.PartCount, parts.size());
  size_t size = layout.HeadSize + list.size();
  for (size_t i = 0; i < count; ++i) size += parts[i].size();
  TBytes p = NewPacket(cmd, size);
  size_t at = layout.HeadSize;
  for (size_t i = 0; i < count; ++i) {
    rec::PutU32(p.data(), layout.PartFields[i], static_cast<uint32_t>(parts[i].size()));
    std::memcpy(p.data() + at, parts[i].data(), parts[i].size());
    at += parts[i].size();
  }
  rec::PutU32(p.data(), layout.ListField, static_cast<uint32_t>(list.size()));
  std::memcpy(p.data() + at, list.data(), list.size());
  return p;
}

TBytes MessagePacket(const std::string& sender, const std::string& text,
                     const std::vector<std::string>& to) {
  const THeadLayout& layout = layouts::WriteData;
  TBytes p = RecipientPacket(MSG_WRITEDATA_1012, layout, {text, "", ""}, RecipientList(to));
  // The builder fills in only lengths, parts and list, so the sender is written into the finished
  // head.
  rec::PutText(p.data(), layout.SendID, kSendIdWidth, sender);
  return p;
}

TBytes ChatPacket(const std::string& entry, const std::string& content,
                  const std::vector<std::string>& to, uint32_t cmd) {
  return RecipientPacket(cmd, layouts::Chat, {entry, content}, RecipientList(to));
}

std::optional<std::string> ReadChatContent(const TBytes& packet) {
  const THeadLayout& layout = layouts::Chat;
  TListPlace place;
  if (!LocateList(layout, packet.data(), packet.size(), place)) return std::nullopt;
  // The content follows the entry, so the entry's length is skipped: with a 3-byte entry it starts
  // at HeadSize + 3. The lengths are used only after LocateList has accepted the packet; nothing
  // else here checks them.
  const size_t at = layout.HeadSize + rec::GetU32(packet.data(), layout.PartFields[0]);
  return std::string(reinterpret_cast<const char*>(packet.data()) + at,
                     rec::GetU32(packet.data(), layout.PartFields[1]));
}

std::optional<TMessage> ReadMessage(const TBytes& packet) {
  const THeadLayout& layout = layouts::WriteData;
  TListPlace place;
  if (!LocateList(layout, packet.data(), packet.size(), place)) return std::nullopt;
  TMessage m;
  m.Sender = rec::GetText(packet.data(), layout.SendID, kSendIdWidth);
  const auto* text = reinterpret_cast<const char*>(packet.data() + layout.HeadSize);
  // The text is the first part, so it starts right behind the head. Assigning by length keeps any
  // zero bytes in it.
  m.Text.assign(text, rec::GetU32(packet.data(), layout.PartFields[0]));
  m.List = ReadList(packet.data(), place);
  return m;
}

}  // namespace msgclient
