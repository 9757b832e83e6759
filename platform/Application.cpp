/*
 * Runs a message loop over three sources, tried in this order: sent messages, posted functions,
 * due timers. HandleOne picks and runs one item; Run, ProcessMessages and ProcessMessagesUntil
 * repeat it with different stopping rules, and the two that wait sleep on FWake. FLock guards the
 * queues and the timer list but is let go before a handler runs, so a handler may itself post,
 * send or switch timers. A send also signals FSentFd, for a main thread that blocks in poll
 * instead of on FWake.
 */
#include "Application.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "Clock.h"
#include "Text.h"

namespace plat {

TApplication Application;

namespace {
uint64_t SelfId() { return static_cast<uint64_t>(pthread_self()); }
}  // namespace

// Non-blocking, because Initialize and DrainSentFd read these counters without knowing whether
// anything was written; a blocking read of a zero counter would hang there.
TApplication::TApplication()
    : FSentFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      FAbandonFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TApplication::~TApplication() {
  if (FSentFd >= 0) ::close(FSentFd);
  if (FAbandonFd >= 0) ::close(FAbandonFd);
}

void TApplication::Initialize() {
  std::lock_guard<std::mutex> g(FLock);
  FMainThread.store(SelfId());
  FTerminated.store(false);
  FPosted.clear();
  Title.clear();
  Tag.store(0);
  ExStyle.store(0);
  WindowVisible.store(true);
  ExitCode.store(0);
  FSendsAbandoned.store(false);
  uint64_t v;
  ssize_t n = ::read(FAbandonFd, &v, sizeof v);
  (void)n;
}

bool TApplication::IsMainThread() const { return FMainThread.load() == SelfId(); }

void TApplication::Terminate() {
  std::lock_guard<std::mutex> g(FLock);
  FTerminated.store(true, std::memory_order_release);
  FWake.notify_all();
}

void TApplication::Post(std::function<void()> f) {
  std::lock_guard<std::mutex> g(FLock);
  FPosted.push_back(std::move(f));
  FWake.notify_all();
}

void TApplication::Send(std::function<int64_t()> handler, std::function<void(int64_t)> done) {
  {
    std::lock_guard<std::mutex> g(FLock);
    FSent.push_back(Sent{std::move(handler), std::move(done)});
    FWake.notify_all();
  }
  SignalSent();
}

void TApplication::AbandonSends() {
  FSendsAbandoned.store(true, std::memory_order_release);
  // Never read back until the next Initialize: it stays readable, so every
  // wait that polls it, now or later, ends at once.
  uint64_t one = 1;
  ssize_t n = ::write(FAbandonFd, &one, sizeof one);
  (void)n;
}

void TApplication::SignalSent() {
  uint64_t one = 1;
  ssize_t n = ::write(FSentFd, &one, sizeof one);
  (void)n;
}

void TApplication::DrainSentFd() {
  uint64_t v;
  ssize_t n = ::read(FSentFd, &v, sizeof v);
  (void)n;
}

void TApplication::HandleSentMessages() {
  // Drained before the queue is read: a message sent later signals again. Draining last could wipe
  // the signal of a message queued just after the empty check.
  DrainSentFd();
  for (;;) {
    Sent s;
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FSent.empty()) return;
      s = std::move(FSent.front());
      FSent.pop_front();
    }
    int64_t result = 0;
    try {
      result = s.Handler();
    } catch (const std::exception& e) {
      ShowException(e);
    }
    if (s.Done) s.Done(result);
  }
}

// An overdue timer gives 0, which is distinct from -1: with now 1000 and due times 1300 and 900
// the waits are 300 and 0, and 0 is returned.
int64_t TApplication::MsUntilNextTimer() {
  int64_t now = TheClock().MonotonicMs();
  int64_t best = -1;
  for (TTimer* t : FTimers) {
    if (!t->FEnabled) continue;
    int64_t wait = std::max<int64_t>(0, t->FDue - now);
    if (best < 0 || wait < best) best = wait;
  }
  return best;
}

bool TApplication::FireDueTimer() {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> g(FLock);
    int64_t now = TheClock().MonotonicMs();
    for (TTimer* t : FTimers) {
      if (t->FEnabled && t->FDue <= now) {
        // Counted from now, not from the missed due time, so a late loop fires once instead of
        // catching up: due 5000, interval 1000, run at 7300 gives 8300.
        t->FDue = now + t->FInterval;
        handler = t->OnTimer;
        break;
      }
    }
  }
  if (!handler) return false;
  handler();
  return true;
}

bool TApplication::HandleOne() {
  bool sent;
  std::function<void()> posted;
  {
    std::lock_guard<std::mutex> g(FLock);
    sent = !FSent.empty();
    // Popped only when no sent message waits, since the sent branch returns first and would drop
    // it.
    if (!sent && !FPosted.empty()) {
      posted = std::move(FPosted.front());
      FPosted.pop_front();
    }
  }
  if (sent) {
    HandleSentMessages();
    return true;
  }
  if (posted) {
    try {
      posted();
    } catch (const std::exception& e) {
      ShowException(e);
    }
    return true;
  }
  try {
    return FireDueTimer();
  } catch (const std::exception& e) {
    ShowException(e);
    return true;
  }
}

void TApplication::ProcessMessages() {
  // Bounded: what was waiting when the call began, not what it adds itself.
  size_t budget;
  {
    std::lock_guard<std::mutex> g(FLock);
    budget = FSent.size() + FPosted.size() + FTimers.size() + 1;
  }
  while (budget-- > 0 && HandleOne()) {
  }
}

bool TApplication::ProcessMessagesUntil(const std::function<bool()>& done, int64_t ms) {
  const int64_t deadline = TheClock().MonotonicMs() + ms;
  for (;;) {
    if (done()) return true;
    if (TheClock().MonotonicMs() >= deadline) return false;
    if (HandleOne()) continue;
    std::unique_lock<std::mutex> g(FLock);
    int64_t wait = deadline - TheClock().MonotonicMs();
    int64_t timer = MsUntilNextTimer();
    // Already due: back to HandleOne to fire it. With -1 (none armed) only the deadline limits the
    // wait.
    if (timer == 0) continue;
    if (timer > 0) wait = std::min(wait, timer);
    if (wait <= 0) continue;
    const uint64_t timers = FTimerChanges;  // a timer switched on meanwhile ends the wait
    TheClock().WaitFor(g, FWake, wait, [&] {
      return !FSent.empty() || !FPosted.empty() || FTimerChanges != timers || done();
    });
  }
}

void TApplication::Wake() {
  // The lock closes the gap between a waiter's look at done() and its sleep; a notify in that gap
  // would be lost.
  std::lock_guard<std::mutex> g(FLock);
  FWake.notify_all();
}

void TApplication::Run() {
  while (!Terminated()) {
    if (HandleOne()) continue;
    std::unique_lock<std::mutex> g(FLock);
    int64_t wait = MsUntilNextTimer();
    if (wait == 0) continue;
    TheClock().WaitFor(g, FWake, wait < 0 ? 1000 : wait, [this] {
      return Terminated() || !FSent.empty() || !FPosted.empty();
    });
  }
}

void TApplication::ShowException(const std::exception& e) {
  std::fprintf(stderr, "%s: %s\n", Cp949ToUtf8(Title).c_str(), Cp949ToUtf8(e.what()).c_str());
  std::fflush(stderr);
}

void TApplication::ShowWarning(const std::string& cp949Text) {
  std::fprintf(stderr, "%s: %s\n", Cp949ToUtf8(Title).c_str(), Cp949ToUtf8(cp949Text).c_str());
  std::fflush(stderr);
}

TTimer::TTimer(TApplication& app) : FApp(app) {
  std::lock_guard<std::mutex> g(FApp.FLock);
  FApp.FTimers.push_back(this);
}

// Once this returns the loop no longer finds the timer, but a handler already copied by
// FireDueTimer may still be running, as it runs outside the lock.
TTimer::~TTimer() {
  std::lock_guard<std::mutex> g(FApp.FLock);
  auto& v = FApp.FTimers;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

void TTimer::SetEnabled(bool on) {
  std::lock_guard<std::mutex> g(FApp.FLock);
  if (on == FEnabled) return;
  FEnabled = on;
  if (on) FDue = TheClock().MonotonicMs() + FInterval;
  ++FApp.FTimerChanges;
  FApp.FWake.notify_all();
}

bool TTimer::Enabled() const {
  std::lock_guard<std::mutex> g(FApp.FLock);
  return FEnabled;
}

void TTimer::SetInterval(int64_t ms) {
  std::lock_guard<std::mutex> g(FApp.FLock);
  // FDue stays as it is: a timer due at 5000 still fires then, and the new interval counts from
  // that firing.
  FInterval = ms;
}

}  // namespace plat
