/*
 * Gives the program a replaceable time source: TheClock returns whichever clock SetClock last
 * installed, the real one by default. ManualClock keeps a single number as its time and notes each
 * timed wait in FDeadlines, both under FLock. Moving the number wakes sleepers through FChanged,
 * while waits on a caller's condition or a descriptor look at it again in real slices of a
 * millisecond. The same notifications let a test block until threads have entered or left their
 * waits.
 */
#include "Clock.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <thread>

namespace plat {
namespace {

bool PollFd(int fd, short events, int64_t ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, ms < 0 ? -1 : static_cast<int>(ms));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let the caller's read or write report it
  }
}

class RealClock : public Clock {
 public:
  LocalMs NowLocalMs() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The zone's offset of a second is looked up once: a thread that reads
    // the time for every log line pays the zone look-up once a second.
    thread_local bool known = false;
    thread_local time_t knownSecs = 0;
    thread_local long offset = 0;
    const time_t secs = ts.tv_sec;
    if (!known || secs != knownSecs) {
      tm local{};
      localtime_r(&secs, &local);
      offset = local.tm_gmtoff;
      knownSecs = secs;
      known = true;
    }
    // With an offset of 32400 (nine hours ahead of UTC), second 0 gives 32400000, which reads as
    // 09:00 on 1970-01-01.
    return (static_cast<int64_t>(secs) + offset) * 1000 + ts.tv_nsec / 1000000;
  }
  int64_t MonotonicMs() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  void SleepMs(int64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, int64_t ms,
               const std::function<bool()>& pred) override {
    return cv.wait_for(lk, std::chrono::milliseconds(ms < 0 ? 0 : ms), pred);
  }
  bool WaitReadable(int fd, int64_t ms) override { return PollFd(fd, POLLIN, ms); }
  bool WaitWritable(int fd, int64_t ms) override { return PollFd(fd, POLLOUT, ms); }
};

RealClock gRealClock;
std::atomic<Clock*> gClock{&gRealClock};

}  // namespace

Clock& TheClock() { return *gClock.load(std::memory_order_acquire); }

void SetClock(Clock* c) { gClock.store(c ? c : &gRealClock, std::memory_order_release); }

ManualClock::ManualClock(LocalMs start) : FNow(start) {}

LocalMs ManualClock::NowLocalMs() {
  std::lock_guard<std::mutex> g(FLock);
  return FNow;
}

int64_t ManualClock::MonotonicMs() { return NowLocalMs(); }

static uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// The iterator stays valid while other threads add and remove their entries, so Leave takes out
// exactly this wait even when several share a deadline.
ManualClock::Waits::iterator ManualClock::Enter(LocalMs deadline) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FDeadlines.emplace(deadline, CurrentThreadId());
  FChanged.notify_all();
  return it;
}

void ManualClock::Leave(Waits::iterator wait) {
  std::lock_guard<std::mutex> g(FLock);
  FDeadlines.erase(wait);
  FChanged.notify_all();
}

void ManualClock::SleepMs(int64_t ms) {
  std::unique_lock<std::mutex> g(FLock);
  LocalMs deadline = FNow + ms;
  // Entered by hand, because Enter would lock FLock a second time. Holding it from reading FNow
  // until the wait keeps Advance from slipping in between.
  auto it = FDeadlines.emplace(deadline, CurrentThreadId());
  FChanged.notify_all();
  FChanged.wait(g, [&] { return FNow >= deadline; });
  FDeadlines.erase(it);
  FChanged.notify_all();
}

bool ManualClock::WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                          int64_t ms, const std::function<bool()>& pred) {
  // The caller's condition variable is not ours, so the wait looks at the
  // manual time in short real slices; a notify still wakes it at once.
  LocalMs deadline = NowLocalMs() + ms;
  auto wait = Enter(deadline);
  bool result = false;
  for (;;) {
    // Looked at before the time, so a condition that holds at the deadline still counts as met.
    if (pred()) {
      result = true;
      break;
    }
    if (NowLocalMs() >= deadline) break;
    cv.wait_for(lk, std::chrono::milliseconds(1));
  }
  Leave(wait);
  return result;
}

bool ManualClock::WaitFd(int fd, short events, int64_t ms) {
  // A wait without limit is not entered in FDeadlines: Waiters does not count it and EndAllWaits
  // does not end it.
  if (ms < 0) return PollFd(fd, events, -1);
  LocalMs deadline = NowLocalMs() + ms;
  auto wait = Enter(deadline);
  bool ready = false;
  for (;;) {
    if (PollFd(fd, events, 1)) {
      ready = true;
      break;
    }
    if (NowLocalMs() >= deadline) break;
  }
  Leave(wait);
  return ready;
}

bool ManualClock::WaitReadable(int fd, int64_t ms) { return WaitFd(fd, POLLIN, ms); }
bool ManualClock::WaitWritable(int fd, int64_t ms) { return WaitFd(fd, POLLOUT, ms); }

void ManualClock::Set(LocalMs now) {
  std::lock_guard<std::mutex> g(FLock);
  FNow = now;
  FChanged.notify_all();
}

void ManualClock::Advance(int64_t ms) {
  std::unique_lock<std::mutex> g(FLock);
  FNow += ms;
  FChanged.notify_all();
  // The wait lets go of FLock so that woken threads can leave. The first key is the earliest
  // deadline: with 1050 and 1200 entered, advancing to 1100 waits only for the 1050 entry to go.
  FChanged.wait_for(g, std::chrono::seconds(5),
                    [&] { return FDeadlines.empty() || FDeadlines.begin()->first > FNow; });
}

void ManualClock::EndAllWaits(int64_t realTimeoutMs) {
  std::unique_lock<std::mutex> g(FLock);
  // Later than a realistic deadline, yet half the range is left, so that adding ms for a wait
  // begun afterwards does not overflow.
  FNow = std::numeric_limits<LocalMs>::max() / 2;
  FChanged.notify_all();
  FChanged.wait_for(g, std::chrono::milliseconds(realTimeoutMs),
                    [&] { return FDeadlines.empty(); });
}

int ManualClock::Waiters() {
  std::lock_guard<std::mutex> g(FLock);
  return static_cast<int>(FDeadlines.size());
}

bool ManualClock::WaitForWaiters(int n, int64_t realTimeoutMs) {
  std::unique_lock<std::mutex> g(FLock);
  return FChanged.wait_for(g, std::chrono::milliseconds(realTimeoutMs),
                           [&] { return static_cast<int>(FDeadlines.size()) >= n; });
}

bool ManualClock::WaitForDeadline(LocalMs deadline, uint32_t threadId, int64_t realTimeoutMs) {
  std::unique_lock<std::mutex> g(FLock);
  return FChanged.wait_for(g, std::chrono::milliseconds(realTimeoutMs), [&] {
    // Matches the exact key only: a wait of 30 begun at 1000 is found under 1030, not under 1029.
    auto [first, last] = FDeadlines.equal_range(deadline);
    for (auto it = first; it != last; ++it)
      if (threadId == 0 || it->second == threadId) return true;
    return false;
  });
}

}  // namespace plat
