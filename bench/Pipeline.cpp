#include "Pipeline.h"

#include <poll.h>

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

struct TFlowState {
  TFlow* Flow = nullptr;
  uint64_t Base = 0;  // first sequence number of this flow
  uint64_t Sent = 0, Done = 0;
};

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

// One thread's share of the flows.
void Drive(std::vector<TFlowState> mine, const TPipelineRun& run, TShared& shared) {
  std::vector<uint8_t> batch;
  std::vector<pollfd> fds;
  // The last time a packet was done: for the stall check and the run's end.
  Clock::time_point lastProgress = Clock::now();
  uint64_t done = 0;
  const uint64_t target = run.PerFlow * mine.size();
  while (done < target && !shared.Failed.load(std::memory_order_relaxed)) {
    fds.clear();
    for (TFlowState& s : mine) {
      TFlow& f = *s.Flow;
      const uint64_t inFlight = s.Sent > s.Done ? s.Sent - s.Done : 0;
      const uint64_t window = static_cast<uint64_t>(run.Window);
      const uint64_t room =
          std::min<uint64_t>(window > inFlight ? window - inFlight : 0, run.PerFlow - s.Sent);
      if (room > 0 && !f.Sender->HasOutput()) {
        // Everything the window allows goes out in one write.
        batch.resize(room * f.Packet.size());
        for (uint64_t k = 0; k < room; ++k) {
          uint8_t* copy = batch.data() + k * f.Packet.size();
          std::memcpy(copy, f.Packet.data(), f.Packet.size());
          if (f.StampAt) StampSequence(copy, f.StampAt, s.Base + s.Sent + k);
        }
        if (!f.Sender->Write(batch.data(), batch.size())) {
          Fail(shared, "write to " + f.Sender->Id() + " failed");
          return;
        }
        s.Sent += room;
      } else if (f.Sender->HasOutput() && !f.Sender->Flush()) {
        Fail(shared, "write to " + f.Sender->Id() + " failed");
        return;
      }
      const short events = static_cast<short>(POLLIN | (f.Sender->HasOutput() ? POLLOUT : 0));
      fds.push_back({f.Sender->Fd(), events, 0});
      if (f.Receiver) fds.push_back({f.Receiver->Fd(), POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) {
      Fail(shared, "poll failed");
      return;
    }
    const uint64_t before = done;
    size_t at = 0;
    for (TFlowState& s : mine) {
      TFlow& f = *s.Flow;
      const bool senderReady = fds[at++].revents & (POLLIN | POLLERR | POLLHUP);
      const bool receiverReady = f.Receiver && (fds[at++].revents & (POLLIN | POLLERR | POLLHUP));
      if (senderReady && !f.Sender->ReadAvailable([&](uint32_t cmd, const uint8_t*, size_t) {
            if (!f.Receiver && cmd == MSG_ACK) ++s.Done;
          })) {
        Fail(shared, f.Sender->Id() + " was closed");
        return;
      }
      if (receiverReady && !f.Receiver->ReadAvailable([&](uint32_t cmd, const uint8_t*, size_t) {
            if (cmd == f.ReceiveCmd) ++s.Done;
          })) {
        Fail(shared, f.Receiver->Id() + " was closed");
        return;
      }
    }
    done = 0;
    for (const TFlowState& s : mine) done += s.Done;
    const Clock::time_point now = Clock::now();
    if (done != before)
      lastProgress = now;
    else if (now - lastProgress > run.Stall) {
      Fail(shared, "stalled at " + std::to_string(done) + " of " + std::to_string(target) +
                       " on one thread");
      return;
    }
  }
  std::lock_guard<std::mutex> g(shared.Lock);
  shared.Done += done;
  shared.End = std::max(shared.End, lastProgress);
}

}  // namespace

void StampSequence(uint8_t* packet, size_t at, uint64_t sequence) {
  for (int i = 15; i >= 0; --i) {
    packet[at + static_cast<size_t>(i)] = static_cast<uint8_t>('0' + sequence % 10);
    sequence /= 10;
  }
}

TPipelineResult RunPipelined(std::vector<TFlow>& flows, const TPipelineRun& run) {
  const size_t threads = std::max<size_t>(1, std::min<size_t>(run.Threads, flows.size()));
  std::vector<std::vector<TFlowState>> shares(threads);
  for (size_t i = 0; i < flows.size(); ++i)
    shares[i % threads].push_back({&flows[i], static_cast<uint64_t>(i) * run.PerFlow, 0, 0});
  TShared shared;
  TPipelineResult result;
  result.Start = Clock::now();
  shared.End = result.Start;
  {
    std::vector<std::jthread> workers;
    for (auto& share : shares)
      workers.emplace_back([&, share] { Drive(share, run, shared); });
  }
  result.Ok = !shared.Failed.load();
  result.Why = shared.Why;
  result.Done = shared.Done;
  result.End = shared.End;
  return result;
}

}  // namespace bench
