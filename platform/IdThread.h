// The worker thread class that every worker of the program derives from.
//
// Created suspended, started with Start; its loop calls Run again and again
// until the thread is told to terminate or is stopped. When the loop ends,
// AfterRun and then the owner's OnTerminate are called on the thread, then,
// for a self-freeing thread, DoDestroy releases what the thread holds.
//
// A self-freeing thread's memory is not returned at its end: other threads
// may have read a reference to it just before OnTerminate cleared that
// reference, and they must never reach freed memory. Such objects are kept,
// joined and deleted by EndSelfFreeingThreads() when the program ends. The
// program starts a handful of them in its whole life.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace plat {

class TIdThread {
 public:
  enum TIdStopMode { smTerminate, smSuspend };

  TIdThread();
  virtual ~TIdThread();
  TIdThread(const TIdThread&) = delete;
  TIdThread& operator=(const TIdThread&) = delete;

  // Starts the thread (or resumes a suspended one). Any thread.
  void Start();
  // Tells the loop to end after the pass in progress; returns at once and
  // cuts short a wait in Sleep. Any thread.
  void Terminate();
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  // True once Start has made the thread.
  bool Started() const;
  // True while the loop does not run: before Start, when stopped or ended.
  bool Stopped() const;
  // smTerminate: Terminate. smSuspend: the loop pauses until Start.
  void Stop();
  // Waits until the thread has ended. Not from the thread itself.
  void WaitFor();
  // The operating system's ID of the thread; 0 before it runs.
  uint32_t ThreadID() const { return FThreadID.load(std::memory_order_acquire); }

  std::atomic<TIdStopMode> StopMode{smTerminate};
  // Set before Start. The thread frees itself at its end (see above).
  bool FreeOnTerminate = false;
  // The end notification: called on the thread once its loop has ended,
  // before DoDestroy. Set before Start.
  std::function<void(TIdThread&)> OnTerminate;

 protected:
  // Called by Terminate, on the terminating thread: wakes whatever the loop
  // waits on besides Sleep (a queue, say) so that the end is not delayed.
  virtual void WakeForTerminate() {}
  // Once on the thread before the first pass, and once after the last.
  virtual void BeforeRun() {}
  virtual void AfterRun() {}
  // One pass of the loop.
  virtual void Run() = 0;
  // What the thread holds, released once: at the end of a self-freeing
  // thread, else from the derived destructor through Destroy().
  virtual void DoDestroy() {}
  void Destroy();
  // Sleeps ms through the clock; returns early when told to terminate.
  void Sleep(int64_t ms);
  // Waits on cv like Clock::WaitFor, giving up early when told to terminate
  // (the thread's Terminate also notifies this wait's condition variable).
  std::condition_variable& TerminateSignal() { return FWake; }

 private:
  static void* ThreadMain(void* self);
  void Execute();

  pthread_t FHandle{};
  bool FCreated = false;  // main-side bookkeeping, guarded by FLock
  bool FJoined = false;
  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FSuspended{true};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FDestroyed{false};
  std::atomic<uint32_t> FThreadID{0};
};

// Tells every self-freeing thread that still runs to terminate, waits for all
// of them to end and deletes them. Main thread, at program end, once nothing
// else will use them.
void EndSelfFreeingThreads();

}  // namespace plat
