// Recipient packets for tests of the relay and delivery paths: packets whose
// head bytes all tell apart, and what a packet rebuilt with another list
// must look like.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/Msg_SvrRecord.h"
#include "server/RecipientPacket.h"

namespace testing_support {

// A packet of the layout (parts beyond its part count are left out) whose
// head bytes other than Cmd, Size and the length fields are all non-zero and
// differ from their neighbours, so a head byte lost or moved on the way shows.
TBytes Stamped(uint32_t cmd, const THeadLayout& layout, const std::vector<std::string>& parts,
               const std::string& list);

// The packet rebuilt with list: head and parts (as the layout counts them)
// as sent, then the list; list length and Size set; nothing behind it.
TBytes RebuiltAs(const TBytes& sent, const THeadLayout& layout, const std::string& list);

// A message from the gateway for list, whose text (textBytes long) begins
// with its number, so that a client can tell each one apart.
TBytes NumberedMessage(uint32_t number, size_t textBytes, const std::string& list);

// A copy of the packet with its Size field set to size (its length unchanged).
TBytes WithSize(TBytes packet, uint32_t size);

}  // namespace testing_support
