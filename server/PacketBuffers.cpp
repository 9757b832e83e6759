#include "PacketBuffers.h"

#include <vector>

namespace {

// Enough for the packets of one busy read; none larger than a chunk of a
// client packet, so that a rare large packet is not kept.
constexpr size_t kMaxSpares = 64;
constexpr size_t kMaxSpareBytes = 64u << 10;

thread_local std::vector<TBytes> tSpares;

}  // namespace

TBytes TakePacketBuffer() {
  if (tSpares.empty()) return TBytes();
  TBytes buffer = std::move(tSpares.back());
  tSpares.pop_back();
  buffer.clear();
  return buffer;
}

void KeepPacketBuffer(TBytes&& buffer) {
  if (buffer.capacity() == 0 || buffer.capacity() > kMaxSpareBytes ||
      tSpares.size() >= kMaxSpares)
    return;
  tSpares.push_back(std::move(buffer));
}

void ReleasePacketBuffers() { std::vector<TBytes>().swap(tSpares); }
