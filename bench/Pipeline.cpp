/*
 * Deals the flows out to a few driver threads and gathers their results. Each driver repeats one
 * round: Fill sends what the windows allow, poll waits, ReadFrom counts credits, and the totals
 * decide whether the run is done or stalled. Credits from an outside thread arrive through Add,
 * which wakes the driver by its eventfd if the flow was marked as blocked. The first failure is
 * kept in TShared, and the other drivers stop when they see its flag.
 */
#include "Pipeline.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "server/Msg_SvrConst.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Touched by one driver thread only, so the counts need no atomics; outside credits are counted in
// the TSlot instead.
struct TFlowState {
  TFlow* Flow = nullptr;
  uint64_t Base = 0;  // first sequence number of this flow
  uint64_t Sent = 0, Done = 0;  // Done: unless the credit comes from outside
};

// Lock guards Why, End and Done while the drivers run. Failed is atomic so that the loops can look
// at it without the lock.
struct TShared {
  std::atomic<bool> Failed{false};
  std::mutex Lock;
  std::string Why;
  Clock::time_point End;
  uint64_t Done = 0;
};

void Fail(TShared& shared, const std::string& why) {
  std::lock_guard<std::mutex> g(shared.Lock);
  if (shared.Why.empty()) shared.Why = why;
  shared.Failed.store(true);
}

}  // namespace

// One thread's share of the flows.
class TPipelineDriver {
 public:
  // The run and the shared state are held by reference and must outlive the driver.
  TPipelineDriver(std::vector<TFlowState> mine, const TPipelineRun& run, TShared& shared)
      : FMine(std::move(mine)), FRun(run), FShared(shared) {}
  ~TPipelineDriver() {
    if (FWake >= 0) ::close(FWake);
  }
  TPipelineDriver(const TPipelineDriver&) = delete;
  TPipelineDriver& operator=(const TPipelineDriver&) = delete;

  void Run();

 private:
  TOutsideCredit::TSlot* SlotOf(const TFlowState& s) const {
    const TFlow& f = *s.Flow;
    return f.Credit == TCredit::Outside ? &f.Outside->FSlots[f.OutsideSlot] : nullptr;
  }
  uint64_t DoneOf(const TFlowState& s) const {
    const TOutsideCredit::TSlot* slot = SlotOf(s);
    return slot ? slot->Done.load() : s.Done;
  }
  // How many packets the flow may send now.
  uint64_t Room(const TFlowState& s) const {
    const uint64_t done = DoneOf(s);
    const uint64_t inFlight = s.Sent > done ? s.Sent - done : 0;
    const auto window = static_cast<uint64_t>(FRun.Window);
    // With a window of 32, 17 packets in flight give no room, while 16 give room for 16 more, less
    // near the end of the flow.
    if (inFlight * 2 > window) return 0;
    return std::min<uint64_t>(window - inFlight, FRun.PerFlow - s.Sent);
  }
  bool Fill(TFlowState& s);
  bool ReadFrom(TFlowState& s, bool senderReady, bool receiverReady);

  std::vector<TFlowState> FMine;
  const TPipelineRun& FRun;
  TShared& FShared;
  int FWake = -1;  // eventfd: an outside credit reopened a window
  std::vector<uint8_t> FBatch;
};

bool TPipelineDriver::Fill(TFlowState& s) {
  TFlow& f = *s.Flow;
  // No new batch starts while the last one is partly unsent, so the sender's queue does not grow
  // from round to round.
  if (f.Sender->HasOutput()) return f.Sender->Flush();
  uint64_t room = Room(s);
  TOutsideCredit::TSlot* slot = SlotOf(s);
  if (room == 0 && slot && s.Sent < FRun.PerFlow) {
    // Asks for a wake-up, then looks again: a credit in between either sees
    // the flag or is seen here.
    slot->Blocked.store(true);
    // This store and load, and those in Add, need the default sequentially consistent order. With
    // a weaker one both sides could miss each other, and the flow would idle until the poll times
    // out.
    room = Room(s);
    if (room > 0) slot->Blocked.store(false);
  }
  if (room == 0) return true;
  // Everything the window allows goes out in one write.
  FBatch.resize(room * f.Packet.size());
  for (uint64_t k = 0; k < room; ++k) {
    uint8_t* copy = FBatch.data() + k * f.Packet.size();
    std::memcpy(copy, f.Packet.data(), f.Packet.size());
    // With PerFlow 1000, flow 2 has Base 2000, and its sixth packet is stamped 2005.
    if (f.StampAt) StampSequence(copy, f.StampAt, s.Base + s.Sent + k);
  }
  s.Sent += room;
  // Before the write: a credit may come back before Write returns.
  if (slot) slot->Sent.store(s.Sent);
  return f.Sender->Write(FBatch.data(), FBatch.size());
}

bool TPipelineDriver::ReadFrom(TFlowState& s, bool senderReady, bool receiverReady) {
  TFlow& f = *s.Flow;
  // The sender's input is read whatever the credit: acknowledgements left
  // unread would fill its socket and hold up the server.
  if (senderReady && !f.Sender->ReadAvailable([&](uint32_t cmd, const uint8_t*, size_t) {
        if (f.Credit == TCredit::Ack && cmd == MSG_ACK) ++s.Done;
      })) {
    Fail(FShared, f.Sender->Id() + " was closed");
    return false;
  }
  if (receiverReady && !f.Receiver->ReadAvailable([&](uint32_t cmd, const uint8_t*, size_t) {
        if (cmd == f.ReceiveCmd) ++s.Done;
      })) {
    Fail(FShared, f.Receiver->Id() + " was closed");
    return false;
  }
  return true;
}

void TPipelineDriver::Run() {
  FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWake < 0) return Fail(FShared, "eventfd failed");
  // Must come before the first Fill: once Blocked is set, Add may write to this descriptor.
  for (const TFlowState& s : FMine)
    if (TOutsideCredit::TSlot* slot = SlotOf(s)) slot->WakeFd.store(FWake);
  std::vector<pollfd> fds;
  // The last time a packet was done: for the stall check and the run's end.
  Clock::time_point lastProgress = Clock::now();
  uint64_t done = 0;
  const uint64_t target = FRun.PerFlow * FMine.size();
  while (done < target && !FShared.Failed.load(std::memory_order_relaxed)) {
    // Rebuilt each round because the wish for POLLOUT changes. The order is the wake-up, then per
    // flow the sender and, for Receiver credit, the receiver; the loop after the poll walks the
    // same order.
    fds.clear();
    fds.push_back({FWake, POLLIN, 0});
    for (TFlowState& s : FMine) {
      if (!Fill(s)) return Fail(FShared, "write to " + s.Flow->Sender->Id() + " failed");
      const TFlow& f = *s.Flow;
      const short events = static_cast<short>(POLLIN | (f.Sender->HasOutput() ? POLLOUT : 0));
      fds.push_back({f.Sender->Fd(), events, 0});
      if (f.Credit == TCredit::Receiver) fds.push_back({f.Receiver->Fd(), POLLIN, 0});
    }
    // The 100 ms limit lets the loop notice a stall or another thread's failure even when no
    // socket stirs.
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR)
      return Fail(FShared, "poll failed");
    // Errors and hang-ups count as readable, so that ReadAvailable meets them and reports the
    // closed connection. POLLOUT needs no handling, since the next Fill flushes.
    constexpr short kReady = POLLIN | POLLERR | POLLHUP;
    if (fds[0].revents & POLLIN) {
      uint64_t wakes;
      // Reading sets the eventfd back to zero; otherwise every later poll would return at once.
      [[maybe_unused]] ssize_t r = ::read(FWake, &wakes, sizeof wakes);
    }
    size_t at = 1;
    for (TFlowState& s : FMine) {
      const bool senderReady = fds[at++].revents & kReady;
      // The index moves on only for Receiver credit, just as the entry was added only then.
      const bool receiverReady =
          s.Flow->Credit == TCredit::Receiver && (fds[at++].revents & kReady);
      if (!ReadFrom(s, senderReady, receiverReady)) return;
    }
    const uint64_t before = done;
    done = 0;
    // Capped per flow, so that surplus packets of one cannot hide another's shortage: with PerFlow
    // 100, counts of 120 and 80 make 180, not 200.
    for (const TFlowState& s : FMine) done += std::min(DoneOf(s), FRun.PerFlow);
    const Clock::time_point now = Clock::now();
    if (done != before) {
      lastProgress = now;
    } else if (now - lastProgress > FRun.Stall) {
      return Fail(FShared, "stalled at " + std::to_string(done) + " of " +
                               std::to_string(target) + " on one thread");
    }
  }
  // Reached without a failure of this driver's own. The latest End of the threads becomes the end
  // of the run.
  std::lock_guard<std::mutex> g(FShared.Lock);
  FShared.Done += done;
  FShared.End = std::max(FShared.End, lastProgress);
}

TOutsideCredit::TOutsideCredit(size_t flows)
    : FSlots(std::make_unique<TSlot[]>(flows)), FCount(flows) {}

void TOutsideCredit::Reset(size_t flow, uint64_t window) {
  TSlot& slot = FSlots[flow];
  slot.Done.store(0);
  slot.Sent.store(0);
  slot.Blocked.store(false);
  // One window serves all flows of this object, so the last Reset decides it.
  FWindow.store(window);
}

void TOutsideCredit::Add(size_t flow) {
  if (flow >= FCount) return;
  TSlot& slot = FSlots[flow];
  // A plain load and store is enough, because only one reader thread at a time adds.
  const uint64_t done = slot.Done.load() + 1;
  slot.Done.store(done);
  if (!slot.Blocked.load()) return;
  const uint64_t sent = slot.Sent.load();
  const uint64_t inFlight = sent > done ? sent - done : 0;
  // The same half-window rule as in Room, so a wake-up finds room to send. With 32 sent, the
  // credits up to the 15th stay silent and the 16th writes. The exchange allows one wake-up per
  // block.
  if (inFlight * 2 <= FWindow.load() && slot.Blocked.exchange(false)) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(slot.WakeFd.load(), &one, sizeof one);
  }
}


// Fills the digits from the last to the first, with leading zeros: 42 becomes 0000000000000042.
// The packet needs 16 bytes from at on.
void StampSequence(uint8_t* packet, size_t at, uint64_t sequence) {
  for (int i = 15; i >= 0; --i) {
    packet[at + static_cast<size_t>(i)] = static_cast<uint8_t>('0' + sequence % 10);
    sequence /= 10;
  }
}

TPipelineResult RunPipelined(std::vector<TFlow>& flows, const TPipelineRun& run) {
  const size_t threads = std::max<size_t>(1, std::min<size_t>(run.Threads, flows.size()));
  std::vector<std::vector<TFlowState>> shares(threads);
  for (size_t i = 0; i < flows.size(); ++i) {
    TFlow& f = flows[i];
    // Round robin: with 4 threads, flows 0, 4 and 8 go to the first one. The state points into
    // flows, so the vector must not be resized during the run.
    shares[i % threads].push_back({&f, static_cast<uint64_t>(i) * run.PerFlow, 0, 0});
    if (f.Credit == TCredit::Outside)
      f.Outside->Reset(f.OutsideSlot, static_cast<uint64_t>(run.Window));
  }
  TShared shared;
  TPipelineResult result;
  result.Start = Clock::now();
  shared.End = result.Start;
  {
    // Declared before the workers, so that at the end of the block the threads are joined before
    // their drivers are destroyed. After that the shared results can be read without the lock.
    std::vector<std::unique_ptr<TPipelineDriver>> drivers;
    for (auto& share : shares)
      drivers.push_back(std::make_unique<TPipelineDriver>(std::move(share), run, shared));
    std::vector<std::jthread> workers;
    for (auto& driver : drivers) workers.emplace_back([&driver] { driver->Run(); });
  }
  result.Ok = !shared.Failed.load();
  result.Why = shared.Why;
  result.Done = shared.Done;
  result.End = shared.End;
  return result;
}

}  // namespace bench
