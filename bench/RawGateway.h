// The gateway's side of one relay server's link, as cheap as it can be: it
// takes the registration, answers with the start command, and from then on
// only frames and counts what arrives (per command), on a thread of its own.
// It sends nothing else, so the counts measure the server and not a router.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

#include "support/TestClient.h"

namespace bench {

class RawGateway {
 public:
  // Called on the reader thread for every whole packet (bytes as far as they
  // are in the reader's buffer: at least the header), before it is counted.
  using TObserver = std::function<void(uint32_t cmd, const uint8_t* packet, size_t size)>;

  // Listens on 127.0.0.1 (a port the kernel picks).
  explicit RawGateway(TObserver observer = nullptr) : FObserver(std::move(observer)) {}
  // Stops the reader (closes the link).
  ~RawGateway();
  RawGateway(const RawGateway&) = delete;
  RawGateway& operator=(const RawGateway&) = delete;

  int Port() const { return FListener.Port(); }
  // Accepts the server's link, reads its ADMIN_SERVER_REGISTER, sends
  // ADMIN_SERVER_START and starts the reader; false when any step fails in
  // the limit. Call once, from the thread that owns the object.
  bool Accept(std::chrono::milliseconds limit);

  // Packets counted so far with this command (commands up to kMaxCmd; the
  // rest are counted together under 0). Any thread.
  uint64_t Count(uint32_t cmd) const { return FCounts[Slot(cmd)].load(std::memory_order_acquire); }
  // When the count of cmd reached its current value (the reader's clock, as
  // the packet's last byte was taken from the socket). Any thread.
  std::chrono::steady_clock::time_point LastArrival(uint32_t cmd) const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(FLast[Slot(cmd)].load(std::memory_order_acquire)));
  }
  // Waits until Count(cmd) >= n; false when the limit passes first or the
  // link is gone. Spins, then sleeps briefly: used between measured sends.
  bool WaitCount(uint32_t cmd, uint64_t n, std::chrono::milliseconds limit) const;
  bool Open() const { return !FClosed.load(); }

  static constexpr uint32_t kMaxCmd = 8192;

 private:
  static size_t Slot(uint32_t cmd) { return cmd < kMaxCmd ? cmd : 0; }
  void Run();

  const TObserver FObserver;
  testing_support::TestListener FListener;
  testing_support::TestClient FLink;
  std::array<std::atomic<uint64_t>, kMaxCmd> FCounts{};
  std::array<std::atomic<int64_t>, kMaxCmd> FLast{};
  std::atomic<bool> FClosed{false};
  std::thread FThread;
};

}  // namespace bench
