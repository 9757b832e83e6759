// TClientMemory: what the server holds for its clients (packets waiting for
// them, packets kept until their client acknowledged them, and what goes
// back to the gateway for them when a connection loses them), counted at its
// real cost, and the one budget for all of it together.
//
// A packet that waits for many clients is counted once (TSharedBytes); the
// rest is counted by each connection's backlog (its blocks and records) as
// it takes and frees memory, and by each connection that reads a large
// packet (its bytes as they arrive). Past the budget, the backlog senders cut
// the clients whose cut gives back the most. What goes back to the gateway
// for lost packets is bounded on its own (not here: cutting a client cannot
// free it).
//
// Memory given back goes back to the system too: once the account has
// fallen a megabyte below its height since the last trim (a drain, a burst
// of cuts; steady traffic that takes and frees as much never does), a thread
// of its own trims the allocator, at most once a second.
#pragma once

#include <atomic>
#include <cstdint>

namespace plat {

class TClientMemory {
 public:
  // The process's one account.
  static TClientMemory& Instance();

  // Bytes taken and given back. Any thread; never waits, but for the first
  // addition past the budget, which tells the watchers.
  void Add(int64_t bytes) {
    const int64_t now = FUsed.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    int64_t peak = FPeak.load(std::memory_order_relaxed);
    while (now > peak && !FPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    if (now > FBudget.load(std::memory_order_relaxed) &&
        !FTold.exchange(true, std::memory_order_acq_rel))
      TellWatchers();
  }
  void Sub(int64_t bytes) {
    const int64_t now = FUsed.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
    if (FPeak.load(std::memory_order_relaxed) - now >= kTrimBytes) AskTrimOnce();
  }
  // Memory freed that the account does not count (what went back to the
  // gateway, say): it is given back to the system as well. Any thread;
  // never waits.
  void Freed(int64_t bytes) {
    if (FFreed.fetch_add(bytes, std::memory_order_relaxed) + bytes >= kTrimBytes) AskTrimOnce();
  }
  // Starts the thread that gives freed memory back to the system (once).
  void StartGivingBack();
  int64_t Used() const { return FUsed.load(std::memory_order_relaxed); }
  int64_t Budget() const { return FBudget.load(std::memory_order_relaxed); }
  bool Over() const { return Used() > Budget(); }
  // A watcher has dealt with the excess: the next addition past the budget
  // tells the watchers again.
  void Rearm() { FTold.store(false, std::memory_order_release); }

  // The budget: QUILLET_CLIENT_MEMORY (bytes) when it is a positive number,
  // else a quarter of the memory of this machine, or of the control group
  // the process runs in when that is less.
  static int64_t BudgetFromMachine();
  void SetBudget(int64_t bytes) { FBudget.store(bytes, std::memory_order_relaxed); }

  // An event descriptor, signalled when an addition passes the budget (on
  // the adding thread, which may hold locks: so it takes none). Lives as
  // long as the process; watchers wait for it edge-triggered and never
  // read it.
  int OverFd() const { return FOverFd; }

 private:
  // What is freed before the allocator is told to give it back.
  static constexpr int64_t kTrimBytes = 1 << 20;

  TClientMemory();
  void TellWatchers();
  void AskTrimOnce() {
    if (!FTrimAsked.exchange(true, std::memory_order_acq_rel)) AskTrim();
  }
  void AskTrim();
  void GiveBack();

  std::atomic<int64_t> FUsed{0};
  std::atomic<int64_t> FBudget;
  std::atomic<bool> FTold{false};
  const int FOverFd;
  std::atomic<int64_t> FPeak{0};      // the account's height since the last trim
  std::atomic<int64_t> FFreed{0};     // freed outside the account since the last trim
  std::atomic<bool> FTrimAsked{false};
  const int FTrimFd;                  // the give-back thread waits on it
};

}  // namespace plat
