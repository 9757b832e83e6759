/*
 * Makes recipient packets with recognisable content and derives the expected result when the
 * recipient list is replaced. Each starts from a complete packet and then patches single fields in
 * place.
 */
#include "Recipients.h"

#include "server/Msg_SvrConst.h"
#include "tools/msgclient/ClientPackets.h"

namespace testing_support {

TBytes Stamped(uint32_t cmd, const THeadLayout& layout, const std::vector<std::string>& parts,
               const std::string& list) {
  TBytes p = msgclient::RecipientPacket(cmd, layout, parts, list);
  // Each length field covers four bytes, so one at 12 shields 12 to 15; stamping over them would
  // destroy the lengths that locate the parts and the list.
  auto isField = [&](uint32_t at) {
    auto within = [&](uint32_t field) { return at >= field && at < field + 4; };
    if (within(layout.ListField)) return true;
    for (uint32_t i = 0; i < layout.PartCount; ++i)
      if (within(layout.PartFields[i])) return true;
    return false;
  };
  // Neighbouring values differ by 7 modulo 256: offset 8 gets 57, offset 9 gets 64.
  for (uint32_t at = TPacketHeader::SizeOf; at < layout.HeadSize; ++at)
    if (!isField(at)) p[at] = static_cast<uint8_t>(at * 7 + 1);
  return p;
}

TBytes RebuiltAs(const TBytes& sent, const THeadLayout& layout, const std::string& list) {
  // With a 32-byte head, 10 bytes of parts and a 5-byte list, 42 bytes are kept and Size becomes
  // 47.
  const size_t start = layout.HeadSize + static_cast<size_t>(PartsLength(layout, sent.data()));
  TBytes p(sent.begin(), sent.begin() + static_cast<ptrdiff_t>(start));
  p.insert(p.end(), list.begin(), list.end());
  rec::PutU32(p.data(), 4, static_cast<uint32_t>(p.size()));
  rec::PutU32(p.data(), layout.ListField, static_cast<uint32_t>(list.size()));
  return p;
}

TBytes NumberedMessage(uint32_t number, size_t textBytes, const std::string& list) {
  TBytes m = msgclient::RecipientPacket(MSG_WRITEDATA, layouts::WriteData,
                                        {std::string(textBytes, 't'), "", ""}, list);
  // The number replaces the first four text bytes in binary, so textBytes must be at least 4.
  rec::PutU32(m.data(), layouts::WriteData.HeadSize, number);
  return m;
}

TBytes WithSize(TBytes packet, uint32_t size) {
  rec::PutU32(packet.data(), 4, size);
  return packet;
}

}  // namespace testing_support
