// Packets a messenger client sends and reads, built from the server's own
// record and layout definitions. Texts are CP949 bytes, as on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/Msg_SvrConst.h"
#include "server/Msg_SvrRecord.h"

struct THeadLayout;

namespace msgclient {

// The sender's ID field in a message head (at layouts::WriteData.SendID).
constexpr size_t kSendIdWidth = 20;

// "ID1|ID2|": every ID followed by its "|".
std::string RecipientList(const std::vector<std::string>& ids);

// MSG_LOGIN: state 1, the ID and name, both client values 0.
TBytes LoginPacket(const std::string& id, const std::string& name);

// A packet of the given layout: a zero head that says cmd, the part lengths
// and the list length, then the parts in order (those beyond the layout's
// part count are left out), then the list.
TBytes RecipientPacket(uint32_t cmd, const THeadLayout& layout, const std::vector<std::string>& parts,
                       const std::string& list);

// MSG_WRITEDATA_1012: the sender in the head, the text as the first part.
TBytes MessagePacket(const std::string& sender, const std::string& text,
                     const std::vector<std::string>& to);

// CHAT_DATA (2003 unless told): the entry and the content as its two parts.
TBytes ChatPacket(const std::string& entry, const std::string& content,
                  const std::vector<std::string>& to, uint32_t cmd = CHAT_DATA);

// The sender, text and recipient list of a 1011/1012 message, or nothing
// when the packet does not hold them.
struct TMessage {
  std::string Sender, Text, List;
};
std::optional<TMessage> ReadMessage(const TBytes& packet);

// The content of a chat packet, or nothing when the packet does not hold it.
std::optional<std::string> ReadChatContent(const TBytes& packet);

}  // namespace msgclient
