// The application object and its main thread: one message loop that handles,
// in order, the messages sent to the program's windows, the work other
// threads post to the main thread, and the timers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

class TTimer;

class TApplication {
 public:
  TApplication();
  ~TApplication();

  // Makes the calling thread the main thread and clears a previous run's
  // state (tests run several in one process).
  void Initialize();
  bool IsMainThread() const;

  // Handles messages until Terminate. Main thread.
  void Run();
  // Tells the loop to end. Any thread.
  void Terminate();
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  // Handles the messages, posted work and due timers that wait now. Main thread.
  void ProcessMessages();
  // Handles messages, posted work and timers as the loop does until done()
  // holds or ms have passed; returns done(). Main thread, while it waits for
  // something another thread does (done() is looked at under the loop's
  // lock: it must take no lock that is held while Wake is called).
  bool ProcessMessagesUntil(const std::function<bool()>& done, int64_t ms);
  // Makes a waiting ProcessMessagesUntil look at its done() again. Any thread.
  void Wake();

  // Runs f on the main thread, after what was posted before. Any thread;
  // never waits for f.
  void Post(std::function<void()> f);
  // Hands a sent window message to the main thread: handler runs there, in
  // order with the other sent messages (also while the main thread waits in
  // SendMessage), then done gets its result (0 when it raised) on the main
  // thread. Any thread; never waits.
  void Send(std::function<int64_t()> handler, std::function<void(int64_t)> done);
  // Main thread, inside a synchronous send of its own: handles the sent
  // messages that wait (only those, as a window does while it waits).
  void HandleSentMessages();
  // Becomes readable when a sent message waits (for poll in SendMessage).
  int SentMessageFd() const { return FSentFd; }

  // From now on no SendMessage of this program waits for its reply: those
  // waiting give up and return 0, later ones return 0 at once. For a close
  // that must not wait for a slow peer (a signal). Any thread.
  void AbandonSends();
  bool SendsAbandoned() const { return FSendsAbandoned.load(std::memory_order_acquire); }
  // Readable once sends are abandoned (for poll in SendMessage).
  int AbandonFd() const { return FAbandonFd; }

  // The error box of the class library: the error's text under the title,
  // written to standard error; never waits for a person.
  void ShowException(const std::exception& e);
  // A warning box, likewise.
  void ShowWarning(const std::string& cp949Text);

  std::string Title;                     // main thread
  // The raw command line: argv joined with one blank (what GetCommandLine
  // hands over). Set by the program block.
  std::string CommandLine;
  std::atomic<int32_t> Tag{0};           // the host window's handle
  std::atomic<int32_t> ExStyle{0};       // the application window's extended style
  std::atomic<bool> WindowVisible{true};  // the application window (task-bar button)
  // What the program returns when it ends (0 unless a failure sets it).
  std::atomic<int> ExitCode{0};

 private:
  friend class TTimer;
  struct Sent {
    std::function<int64_t()> Handler;
    std::function<void(int64_t)> Done;
  };

  // Runs one waiting item; false when nothing waited.
  bool HandleOne();
  int64_t MsUntilNextTimer();  // -1 when no timer is armed; FLock held
  bool FireDueTimer();
  void SignalSent();
  void DrainSentFd();

  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::deque<Sent> FSent;
  std::deque<std::function<void()>> FPosted;
  std::vector<TTimer*> FTimers;
  uint64_t FTimerChanges = 0;  // counts switches of the timers
  std::atomic<bool> FTerminated{false};
  std::atomic<uint64_t> FMainThread{0};
  std::atomic<bool> FSendsAbandoned{false};
  int FSentFd = -1;
  int FAbandonFd = -1;
};

extern TApplication Application;

// A timer on the main thread. Enabling from another thread is allowed; the
// handler always runs on the main thread.
class TTimer {
 public:
  explicit TTimer(TApplication& app = Application);
  ~TTimer();
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  // Switching on counts the interval from now; switching on a running timer
  // changes nothing.
  void SetEnabled(bool on);
  bool Enabled() const;
  void SetInterval(int64_t ms);

  std::function<void()> OnTimer;  // set before the timer is first enabled

 private:
  friend class TApplication;
  TApplication& FApp;
  bool FEnabled = false;   // FApp.FLock
  int64_t FInterval = 1000;
  int64_t FDue = 0;        // monotonic ms
};

}  // namespace plat
