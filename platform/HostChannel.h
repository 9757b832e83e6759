// Window messages between processes (the host channel).
//
// A window with handle H is a Unix stream socket <window directory>/<H>.
// SendMessage connects, writes one request (uint32 msg, int64 wParam,
// int64 lParam, uint32 n, n data bytes; little-endian), reads one int64
// result and closes. A handle without a socket answers 0 at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace plat {

using HWND = int32_t;

constexpr uint32_t WM_USER = 0x400;
constexpr uint32_t WM_COPYDATA = 74;

// One window message as it arrives. For WM_COPYDATA, LParam is the kind
// (dwData) and Data the bytes (lpData, cbData).
struct TMessage {
  uint32_t Msg = 0;
  int64_t WParam = 0;
  int64_t LParam = 0;
  std::string Data;
};

class EWindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folder of window sockets ($QUILLET_WINDOWS or
// /tmp/quillet-windows-<uid>), created with mode 0700 when missing. Raises
// EWindowError, after a line on standard error, for a folder that belongs to
// another user or that group or others may write to.
std::string WindowDirectory();

// Sends a message to window h and waits for its result. On the application's
// main thread, the messages sent to this program's own windows meanwhile are
// handled while it waits (without a time limit, as a window waits); other
// threads wait for the exchange limit. A window whose listen queue is full
// is waited for within the exchange limit on every thread. 0 when h has no
// window, the exchange fails, or sends were abandoned
// (Application.AbandonSends). Any thread.
int64_t SendMessage(HWND h, uint32_t msg, int64_t wParam, int64_t lParam,
                    const std::string* data = nullptr);
// WM_COPYDATA with the given kind and bytes.
int64_t SendCopyData(HWND h, int64_t wParam, int64_t kind, const std::string& data);

// The receiving end of a window: a socket and a thread that reads every
// caller's request at once, hands complete ones to the handler in the order
// they completed, and writes each caller's result once it is answered. The
// thread never waits for an answer: callers keep being read meanwhile, also
// while the one who answers waits in a send of its own. Only peers of the
// same user are served.
class THostChannel {
  struct TAnswers;

 public:
  // The means to answer one request. Copies answer the same request.
  class TReply {
   public:
    // Hands the result to the channel's thread, which writes it to the
    // caller. Once, from any thread; never waits. Dropped when the caller has
    // gone or the channel has closed.
    void Answer(int64_t result) const;
    // The channel that took the request has closed (its window is gone).
    // Any thread.
    bool ChannelClosed() const;

   private:
    friend class THostChannel;
    std::shared_ptr<TAnswers> FAnswers;
    uint64_t FExchange = 0;
  };
  // Takes one whole request. Runs on the channel's thread and must not wait:
  // it hands the request on and answers later, from anywhere.
  using Handler = std::function<void(TMessage&&, TReply)>;

  THostChannel() = default;
  ~THostChannel();
  THostChannel(const THostChannel&) = delete;
  THostChannel& operator=(const THostChannel&) = delete;

  // Creates the socket for handle h. Raises EWindowError on failure. The
  // owner's thread.
  void Open(HWND h, Handler handler);
  // Removes the socket and ends the thread; callers still waiting are closed
  // without a reply, and later answers are dropped. The owner's thread.
  void Close();
  HWND Handle() const { return FHandle; }
  bool IsOpen() const { return FFd >= 0; }

 private:
  void Serve();

  HWND FHandle = 0;
  int FFd = -1;
  int FStopFd = -1;
  std::string FPath;
  Handler FHandler;
  std::shared_ptr<TAnswers> FAnswers;
  std::thread FThread;
};

}  // namespace plat
