// A host window for tests: it listens on the host channel under a handle of
// its own, records every message it receives (on its own thread, so it never
// waits for the test) and answers with a result the test chooses. A reply
// function runs on a thread of its own for each message, so that it may take
// its time or send messages itself (to a window that is sending to this
// host, even) while the host goes on receiving.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/HostChannel.h"

namespace testing_support {

class TestHost {
 public:
  // Opens the window; handle 0 picks a fresh one.
  explicit TestHost(plat::HWND handle = 0);
  ~TestHost();

  plat::HWND Handle() const { return FChannel.Handle(); }
  // Waits until a message with this number has arrived (the first one not
  // yet taken by an earlier wait), or the limit passes.
  std::optional<plat::TMessage> WaitFor(uint32_t msg,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<plat::TMessage> Messages();
  // Result returned for every message (default 0). The host's end waits
  // for the reply functions still running.
  void SetReply(std::function<int64_t(const plat::TMessage&)> reply);

 private:
  plat::THostChannel FChannel;
  std::mutex FLock;
  std::condition_variable FArrived;
  std::vector<plat::TMessage> FMessages;
  std::vector<bool> FTaken;
  std::function<int64_t(const plat::TMessage&)> FReply;
  std::vector<std::thread> FRepliers;  // FLock
};

// A host window with no room for a caller: its socket listens with no
// backlog and takes nobody by itself, and a caller of the test's own fills
// the queue, so that a connect to it finds no room until the test makes some.
class FullWindow {
 public:
  // Opens the window (handle 0 picks a fresh one) and fills its queue;
  // raises std::runtime_error when it cannot.
  explicit FullWindow(plat::HWND handle = 0);
  ~FullWindow();
  FullWindow(const FullWindow&) = delete;
  FullWindow& operator=(const FullWindow&) = delete;

  plat::HWND Handle() const { return FHandle; }
  // Takes the test's own callers out of the queue: there is room again.
  void MakeRoom();
  // Takes the next caller within the limit, reads its whole request and
  // answers it with result; false when none came in time.
  bool AnswerNext(int64_t result, std::chrono::milliseconds limit);
  // Removes the socket: callers still waiting for room are refused.
  void Close();

 private:
  plat::HWND FHandle = 0;
  std::string FPath;
  int FListener = -1;
  std::vector<int> FOwn;  // the test's callers that fill the queue
};

// Sends a message to window h as a host would (lParam and data as for
// WM_COPYDATA, none by default), waiting at most limit (real time) for the
// reply; nothing when no reply came in time.
std::optional<int64_t> SendWithin(plat::HWND h, uint32_t msg, std::chrono::milliseconds limit,
                                  int64_t lParam = 0, const std::string& data = {});

}  // namespace testing_support
