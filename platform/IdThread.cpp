/*
 * Runs a worker's loop on a POSIX thread. Start creates the thread once and afterwards only
 * resumes it; Execute then waits out any suspension, makes one pass and checks again until
 * Terminate is called. FLock and FWake tie the two sides together, while the atomic flags can be
 * read without the lock. Self-freeing threads are also registered, so that EndSelfFreeingThreads
 * can join and delete them.
 */
#include "IdThread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "Clock.h"

namespace plat {
namespace {

std::mutex gRegistryLock;
std::vector<TIdThread*>& Registry() {
  static std::vector<TIdThread*> threads;
  return threads;
}

}  // namespace

TIdThread::TIdThread() = default;

TIdThread::~TIdThread() {
  Terminate();
  WaitFor();
}

void TIdThread::Start() {
  std::lock_guard<std::mutex> g(FLock);
  FSuspended.store(false, std::memory_order_release);
  if (FCreated) {
    FWake.notify_all();
    return;
  }
  int rc = pthread_create(&FHandle, nullptr, &TIdThread::ThreadMain, this);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  FCreated = true;
  if (FreeOnTerminate) {
    std::lock_guard<std::mutex> r(gRegistryLock);
    Registry().push_back(this);
  }
}

void TIdThread::Terminate() {
  {
    std::lock_guard<std::mutex> g(FLock);
    // Set under FLock, so a waiter cannot miss the notify between testing the flag and going to
    // sleep.
    FTerminated.store(true, std::memory_order_release);
    FWake.notify_all();
  }
  WakeForTerminate();
}

bool TIdThread::Started() const {
  std::lock_guard<std::mutex> g(FLock);
  return FCreated;
}

bool TIdThread::Stopped() const {
  return FSuspended.load(std::memory_order_acquire) || FFinished.load(std::memory_order_acquire);
}

void TIdThread::Stop() {
  if (StopMode.load() == smTerminate) {
    Terminate();
  } else {
    std::lock_guard<std::mutex> g(FLock);
    FSuspended.store(true, std::memory_order_release);
  }
}

void TIdThread::WaitFor() {
  pthread_t handle;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (!FCreated || FJoined) return;
    if (pthread_equal(FHandle, pthread_self())) return;
    // Claimed under the lock, so that only one caller joins; a second pthread_join on the same
    // handle is undefined.
    FJoined = true;
    handle = FHandle;
  }
  // Joined without FLock, which the ending thread may still need in Execute or Sleep.
  pthread_join(handle, nullptr);
}

void TIdThread::Destroy() {
  if (!FDestroyed.exchange(true)) DoDestroy();
}

void TIdThread::Sleep(int64_t ms) {
  std::unique_lock<std::mutex> g(FLock);
  TheClock().WaitFor(g, FWake, ms, [this] { return Terminated(); });
}

void* TIdThread::ThreadMain(void* self) {
  static_cast<TIdThread*>(self)->Execute();
  return nullptr;
}

void TIdThread::Execute() {
  FThreadID.store(static_cast<uint32_t>(::syscall(SYS_gettid)), std::memory_order_release);
  bool started = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(FLock);
      FWake.wait(g, [this] { return Terminated() || !FSuspended.load(); });
    }
    // A thread terminated before its first pass skips BeforeRun and Run, but still gets AfterRun.
    if (Terminated()) break;
    try {
      if (!started) {
        started = true;
        BeforeRun();
      }
      Run();
    } catch (...) {
      // A failure that leaves a pass ends the thread; the passes of the
      // program's workers catch their own failures.
      Terminate();
    }
  }
  try {
    AfterRun();
  } catch (...) {
  }
  // Set before the callback, so Stopped() is already true inside OnTerminate.
  FFinished.store(true, std::memory_order_release);
  if (OnTerminate) OnTerminate(*this);
  if (FreeOnTerminate) Destroy();
}

void EndSelfFreeingThreads() {
  std::vector<TIdThread*> threads;
  {
    std::lock_guard<std::mutex> r(gRegistryLock);
    // Taken out first, so that no FLock is acquired under gRegistryLock; Start locks them in the
    // opposite order.
    threads.swap(Registry());
  }
  for (TIdThread* t : threads) t->Terminate();
  for (TIdThread* t : threads) t->WaitFor();
  for (TIdThread* t : threads) delete t;
}

}  // namespace plat
