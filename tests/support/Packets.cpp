/*
 * Builds login and bare header packets at the record offsets the server's own code defines, and
 * reads numbers back out of replies.
 */
#include "Packets.h"

#include "server/Msg_SvrConst.h"
#include "server/Msg_SvrRecord.h"

namespace testing_support {

Bytes LoginPacket(const std::string& id, const std::string& name, int32_t state, int32_t value1,
                  int32_t value2) {
  TBytes p = NewPacket(MSG_LOGIN, TLoginPacket::SizeOf);
  rec::PutI32(p.data(), TLoginPacket::State, state);
  rec::PutText(p.data(), TLoginPacket::UserID, TLoginPacket::UserIDWidth, id);
  rec::PutText(p.data(), TLoginPacket::UserName, TLoginPacket::UserNameWidth, name);
  rec::PutI32(p.data(), TLoginPacket::ClientValue1, value1);
  rec::PutI32(p.data(), TLoginPacket::ClientValue2, value2);
  return p;
}

// The size is only written into the header: a size of 100 still gives 8 bytes, announcing 92 that
// do not follow.
Bytes HeaderPacket(uint32_t cmd, uint32_t size) {
  Bytes p(8);
  TPacketHeader{cmd, size}.Write(p.data());
  return p;
}

// Only a pointer is passed on, so the caller must make sure that b holds four bytes from off.
uint32_t U32At(const Bytes& b, size_t off) { return rec::GetU32(b.data(), off); }

}  // namespace testing_support
