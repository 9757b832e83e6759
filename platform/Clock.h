// The one place where the program reads the time and waits.
//
// Every sleep, every timed wait on a condition and every timed wait on a
// socket goes through TheClock(), so that tests can swap in a ManualClock and
// drive timed behaviour (day changes, keep-alives, read limits) without
// sleeping for real.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <map>

namespace plat {

// Local wall-clock time as milliseconds since 1970-01-01 00:00:00 local time
// (the local calendar reading, not UTC).
using LocalMs = int64_t;

class Clock {
 public:
  virtual ~Clock() = default;

  // Local date and time. Any thread.
  virtual LocalMs NowLocalMs() = 0;
  // Milliseconds on a clock that never goes back. Any thread.
  virtual int64_t MonotonicMs() = 0;
  // Sleeps ms milliseconds.
  virtual void SleepMs(int64_t ms) = 0;
  // With lk held on cv's mutex: waits until pred() holds or ms have passed.
  // Returns pred(). A notify on cv wakes the wait at once.
  virtual bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                       int64_t ms, const std::function<bool()>& pred) = 0;
  // Waits until fd is readable (or writable), has an error or hang-up, or ms
  // have passed; ms < 0 waits without limit. Returns false on time-out.
  virtual bool WaitReadable(int fd, int64_t ms) = 0;
  virtual bool WaitWritable(int fd, int64_t ms) = 0;
};

// The clock in use; the real one unless a test installed another.
Clock& TheClock();
// Installs c (not owned; nullptr restores the real clock). Call only while no
// other thread waits on the clock.
void SetClock(Clock* c);

// A clock that moves only when a test moves it. Sleeps and timed waits count
// as waiters, so that a test can wait until the threads it drives have reached
// their waits before it advances the time.
class ManualClock : public Clock {
 public:
  explicit ManualClock(LocalMs start);

  LocalMs NowLocalMs() override;
  int64_t MonotonicMs() override;
  void SleepMs(int64_t ms) override;
  bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, int64_t ms,
               const std::function<bool()>& pred) override;
  bool WaitReadable(int fd, int64_t ms) override;
  bool WaitWritable(int fd, int64_t ms) override;

  void Set(LocalMs now);
  // Moves the time on and returns once every wait that became due has woken
  // (bounded by a few real seconds), so that a test can tell what ran.
  void Advance(int64_t ms);
  // Number of threads in a sleep or timed wait right now.
  int Waiters();
  // Ends every sleep and timed wait still under way (their time is up) and
  // returns once none is left (real time, at most realTimeoutMs): a thread
  // that outlives its test (a connection attempt given up, say) then never
  // touches a clock that is gone.
  void EndAllWaits(int64_t realTimeoutMs = 5000);
  // Blocks (real time, at most realTimeoutMs) until at least n threads wait.
  bool WaitForWaiters(int n, int64_t realTimeoutMs = 5000);
  // Blocks (real time) until a thread waits until exactly `deadline`: the
  // thread with that operating-system ID, or any when threadId is 0.
  bool WaitForDeadline(LocalMs deadline, uint32_t threadId = 0, int64_t realTimeoutMs = 5000);

 private:
  bool WaitFd(int fd, short events, int64_t ms);
  using Waits = std::multimap<LocalMs, uint32_t>;  // deadline -> waiting thread
  Waits::iterator Enter(LocalMs deadline);
  void Leave(Waits::iterator wait);

  std::mutex FLock;
  std::condition_variable FChanged;
  LocalMs FNow;
  Waits FDeadlines;  // one per waiting thread
};

// Installs a ManualClock for the life of the object.
class ScopedManualClock {
 public:
  explicit ScopedManualClock(LocalMs start) : FClock(start) { SetClock(&FClock); }
  ~ScopedManualClock() {
    SetClock(nullptr);
    FClock.EndAllWaits();
  }
  ManualClock* operator->() { return &FClock; }
  ManualClock& operator*() { return FClock; }

 private:
  ManualClock FClock;
};

}  // namespace plat
