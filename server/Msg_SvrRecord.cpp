/*
 * Copies text between strings and fixed-width packet fields, and creates the zeroed packets;
 * offset plus width must lie inside the buffer.
 */
#include "Msg_SvrRecord.h"

#include <algorithm>
#include <cstring>

namespace rec {

std::string GetText(const uint8_t* p, size_t off, size_t width) {
  const uint8_t* field = p + off;
  size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

void PutText(uint8_t* p, size_t off, size_t width, const std::string& s) {
  size_t n = std::min(width, s.size());
  std::memcpy(p + off, s.data(), n);
  // A 20-byte text fills a 20-byte field with no NUL; GetText then stops at the width.
  if (n < width) p[off + n] = 0;
}

}  // namespace rec

TBytes NewPacket(uint32_t cmd, size_t size) {
  TBytes p(size, 0);
  // The header takes 8 bytes, so size must be at least 8.
  TPacketHeader{cmd, static_cast<uint32_t>(size)}.Write(p.data());
  return p;
}
