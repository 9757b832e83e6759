// Window messages between processes (the host channel).
//
// A window with handle H is a Unix stream socket <window directory>/<H>.
// SendMessage connects, writes one request (uint32 msg, int64 wParam,
// int64 lParam, uint32 n, n data bytes; little-endian), reads one int64
// result and closes. A handle without a socket answers 0 at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
// handled while it waits. 0 when h has no window or the exchange fails.
int64_t SendMessage(HWND h, uint32_t msg, int64_t wParam, int64_t lParam,
                    const std::string* data = nullptr);
// WM_COPYDATA with the given kind and bytes.
int64_t SendCopyData(HWND h, int64_t wParam, int64_t kind, const std::string& data);

// The receiving end of a window: a socket and a thread that reads every
// caller's request at once, hands complete ones to the handler one at a
// time, in the order they completed, and answers with what it returns. Only
// peers of the same user are served.
class THostChannel {
 public:
  using Handler = std::function<int64_t(const TMessage&)>;

  THostChannel() = default;
  ~THostChannel();
  THostChannel(const THostChannel&) = delete;
  THostChannel& operator=(const THostChannel&) = delete;

  // Creates the socket for handle h; the handler runs on the channel's thread.
  // Raises EWindowError on failure.
  void Open(HWND h, Handler handler);
  // Removes the socket and ends the thread. While the thread finishes a
  // message in hand, pump is called (the owner's thread may have to answer it).
  void Close(const std::function<void()>& pump = nullptr);
  HWND Handle() const { return FHandle; }
  bool IsOpen() const { return FFd >= 0; }

 private:
  void Serve();
  // Handles one whole request and writes its reply.
  void Answer(int fd, const TMessage& m);

  HWND FHandle = 0;
  int FFd = -1;
  int FStopFd = -1;
  std::string FPath;
  Handler FHandler;
  std::thread FThread;
  std::atomic<bool> FServing{false};
};

}  // namespace plat
