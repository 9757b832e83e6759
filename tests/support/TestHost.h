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

// Sends a message to window h as a host would (lParam and data as for
// WM_COPYDATA, none by default), waiting at most limit (real time) for the
// reply; nothing when no reply came in time.
std::optional<int64_t> SendWithin(plat::HWND h, uint32_t msg, std::chrono::milliseconds limit,
                                  int64_t lParam = 0, const std::string& data = {});

}  // namespace testing_support
