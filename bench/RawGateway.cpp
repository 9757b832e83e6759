/*
 * Accepts one server link, completes the registration, then reads the link on a thread of its own,
 * framing packets and counting them per command. The counts and arrival times are atomics written
 * by that thread alone, so WaitCount and the getters can read them from elsewhere.
 */
#include "RawGateway.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "server/Msg_SvrConst.h"
#include "server/Msg_SvrRecord.h"

namespace bench {

// The shutdown makes a blocked recv return, which ends Run; without it the join could wait
// forever.
RawGateway::~RawGateway() {
  if (FLink.IsOpen()) ::shutdown(FLink.Fd(), SHUT_RDWR);
  if (FThread.joinable()) FThread.join();
}

bool RawGateway::Accept(std::chrono::milliseconds limit) {
  FLink = FListener.Accept(limit);
  if (!FLink.IsOpen()) return false;
  auto registration = FLink.Read(TServerRegisterPacket::SizeOf, limit);
  if (!registration || rec::GetU32(registration->data(), 0) != ADMIN_SERVER_REGISTER) return false;
  TBytes start(TPacketHeader::SizeOf);
  TPacketHeader{ADMIN_SERVER_START, TPacketHeader::SizeOf}.Write(start.data());
  if (!FLink.Send(start)) return false;
  // Started last, so the registration is not counted and two threads do not read the link at once.
  FThread = std::thread([this] { Run(); });
  return true;
}

void RawGateway::Run() {
  constexpr size_t kChunk = 1 << 20;
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  size_t begin = 0, end = 0;  // [begin, end): bytes not yet a whole packet
  // The bytes still to skip of a packet larger than the buffer.
  size_t skip = 0;
  for (;;) {
    // What remains is less than a whole packet and shorter than the buffer, so recv has room after
    // the move. A length of zero would look like a closed link.
    if (begin > 0) {
      std::memmove(buffer.get(), buffer.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    const ssize_t r = ::recv(FLink.Fd(), buffer.get() + end, kChunk - end, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    end += static_cast<size_t>(r);
    if (skip > 0) {
      const size_t n = std::min(skip, end);
      skip -= n;
      begin += n;
    }
    while (end - begin >= TPacketHeader::SizeOf) {
      const TPacketHeader h = TPacketHeader::Read(buffer.get() + begin);
      // The framing is lost, and a Size of 0 would keep this loop on the same bytes forever.
      if (h.Size < TPacketHeader::SizeOf) {
        FClosed.store(true);
        return;
      }
      // A packet over 1 MiB cannot be held whole: it is counted with the bytes at hand, and skip
      // passes over the rest in later reads.
      if (end - begin < h.Size && h.Size <= kChunk) break;
      if (FObserver) FObserver(h.Cmd, buffer.get() + begin, std::min<size_t>(h.Size, end - begin));
      const size_t slot = Slot(h.Cmd);
      // Stored before the count, whose release order lets a thread that has seen the new count
      // also see this time.
      FLast[slot].store(now, std::memory_order_relaxed);
      FCounts[slot].store(FCounts[slot].load(std::memory_order_relaxed) + 1,
                          std::memory_order_release);
      const size_t here = std::min<size_t>(h.Size, end - begin);
      skip = h.Size - here;
      begin += here;
    }
  }
  FClosed.store(true);
}

bool RawGateway::WaitCount(uint32_t cmd, uint64_t n, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int spins = 0;; ++spins) {
    if (Count(cmd) >= n) return true;
    // Looks once more, as the last packets may have been counted between the two checks.
    if (FClosed.load()) return Count(cmd) >= n;
    if (spins > 2000) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace bench
