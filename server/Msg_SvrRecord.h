// Packet records: the header that opens every packet, the fixed packets, and
// the one rule for numbers and texts inside packet bodies.
//
// Numbers are little-endian and read or written byte by byte. A text field
// ends at its first NUL or at the field's end and is never read past it; a
// text is written as at most the field's width, followed by a NUL when
// shorter, into a buffer that starts as zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using TBytes = std::vector<uint8_t>;

namespace rec {

inline uint32_t GetU32(const uint8_t* p, size_t off) {
  return static_cast<uint32_t>(p[off]) | static_cast<uint32_t>(p[off + 1]) << 8 |
         static_cast<uint32_t>(p[off + 2]) << 16 | static_cast<uint32_t>(p[off + 3]) << 24;
}
inline int32_t GetI32(const uint8_t* p, size_t off) {
  return static_cast<int32_t>(GetU32(p, off));
}
inline void PutU32(uint8_t* p, size_t off, uint32_t v) {
  p[off] = static_cast<uint8_t>(v);
  p[off + 1] = static_cast<uint8_t>(v >> 8);
  p[off + 2] = static_cast<uint8_t>(v >> 16);
  p[off + 3] = static_cast<uint8_t>(v >> 24);
}
inline void PutI32(uint8_t* p, size_t off, int32_t v) { PutU32(p, off, static_cast<uint32_t>(v)); }

// The text of a field of `width` bytes at `off`: up to its first NUL.
std::string GetText(const uint8_t* p, size_t off, size_t width);
// Writes at most `width` bytes of s at `off`, then a NUL when shorter.
void PutText(uint8_t* p, size_t off, size_t width, const std::string& s);

}  // namespace rec

// The 8 bytes that open every packet.
struct TPacketHeader {
  static constexpr size_t SizeOf = 8;
  uint32_t Cmd = 0;
  uint32_t Size = 0;  // the whole packet, these 8 bytes included

  static TPacketHeader Read(const uint8_t* p) { return {rec::GetU32(p, 0), rec::GetU32(p, 4)}; }
  void Write(uint8_t* p) const {
    rec::PutU32(p, 0, Cmd);
    rec::PutU32(p, 4, Size);
  }
};

// A zero-filled packet of `size` bytes whose header says cmd and size.
TBytes NewPacket(uint32_t cmd, size_t size);

// ---- Fixed packets: offsets from the first header byte.

// MSG_LOGIN, client to server.
struct TLoginPacket {
  static constexpr size_t SizeOf = 88;
  static constexpr size_t State = 8;
  static constexpr size_t UserID = 12, UserIDWidth = 20;
  static constexpr size_t UserName = 32, UserNameWidth = 48;
  static constexpr size_t ClientValue1 = 80, ClientValue2 = 84;
};

// MSG_LOGINRESULT, server to client.
struct TLoginResultPacket {
  static constexpr size_t SizeOf = 88;
  static constexpr size_t DateTime = 54, DateTimeWidth = 34;
};

// ADMIN_USER_LOGIN, server to gateway.
struct TUserLoginPacket {
  static constexpr size_t SizeOf = 88;
  static constexpr size_t ServerSeq = 8;
  static constexpr size_t UserID = 12, UserIDWidth = 20;
  static constexpr size_t One = 32;
  static constexpr size_t LoginTime = 36, LoginTimeWidth = 21;
  static constexpr size_t PeerIP = 57, PeerIPWidth = 19;
  static constexpr size_t ThreadID = 76;
  static constexpr size_t ClientValue1 = 80, ClientValue2 = 84;
};

// MSG_CURSTATE.
struct TCurStatePacket {
  static constexpr size_t SizeOf = 36;
  static constexpr size_t ServerSeq = 8;
  static constexpr size_t State = 12;
  static constexpr size_t UserID = 16, UserIDWidth = 20;
};

// MSG_STATEREPORT.
struct TStateReportPacket {
  static constexpr size_t SizeOf = 40;
  static constexpr size_t ServerSeq = 8;
  static constexpr size_t State = 36;
};

// MSG_CURALIAS: a 52-byte head and the alias text behind it.
struct TCurAliasPacket {
  static constexpr size_t HeadSize = 52;
  static constexpr size_t MaxSize = 1024;
  static constexpr size_t ServerSeq = 8;
  static constexpr size_t UserID = 12, UserIDWidth = 20;
  static constexpr size_t Alias = 52;
};

// ADMIN_SERVER_REGISTER, server to gateway.
struct TServerRegisterPacket {
  static constexpr size_t SizeOf = 60;
  static constexpr size_t ServerSeq = 8;
  static constexpr size_t ServerId = 12, ServerIdWidth = 10;
  static constexpr size_t ListenIp = 22, ListenIpWidth = 15;
  static constexpr size_t AltIp = 37, AltIpWidth = 15;
  static constexpr size_t ListenPort = 52;
  static constexpr size_t Hundred = 56;
};

// ADMIN_USER_DUP_USER from the gateway; the notice to a client is the
// header alone.
struct TDupUserPacket {
  static constexpr size_t SizeOf = 40;
  static constexpr size_t UserID = 8, UserIDWidth = 32;
};

// MSG_CONFIRMMSG, the read receipt.
struct TConfirmMsgPacket {
  static constexpr size_t SizeOf = 136;
  static constexpr size_t ConfirmText = 8, ConfirmTextWidth = 58;
  static constexpr size_t SendID = 66, SendIDWidth = 20;
  static constexpr size_t TargetID = 86, TargetIDWidth = 20;
};

// MSG_CURSTATELIST: the header, then per state change its sequence byte,
// state byte, ID length plus 30, and the ID.
struct TCurStateListPacket {
  static constexpr size_t EntryHead = 3;
  static constexpr uint8_t IdLengthBias = 30;
};
