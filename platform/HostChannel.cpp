#include "HostChannel.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

#include "Application.h"
#include "Clock.h"

namespace plat {
namespace {

// A peer that has not sent its whole request, or taken its whole reply,
// within this time is given up on; so is a peer that has not answered a send
// from a thread other than the main one, and a window that has had no room
// in its listen queue for a send from any thread.
constexpr int64_t kExchangeLimitMs = 10000;
// Between attempts to connect to a window whose listen queue is full.
constexpr int64_t kConnectRetryMs = 5;

void PutLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t GetLe(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Reads exactly n bytes within the exchange limit.
bool ReadAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!TheClock().WaitReadable(fd, kExchangeLimitMs)) return false;
  }
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!TheClock().WaitWritable(fd, kExchangeLimitMs)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// One descriptor, readable when any of fds is, for a timed wait through the
// clock on all of them; -1 on failure.
int ReadableSet(std::initializer_list<int> fds) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return -1;
  for (int fd : fds) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(ep);
      return -1;
    }
  }
  return ep;
}

// Connects fd (non-blocking) to a window's socket. A window whose listen
// queue is full refuses at once (EAGAIN) instead of letting the connect
// complete later, and nothing tells when room comes: the attempt is made
// again after short pauses, within the exchange limit on every thread.
// Abandoned sends end the wait at once; the main thread handles the messages
// sent to its own windows meanwhile, as it does while it awaits a reply.
bool ConnectWithin(int fd, const sockaddr_un& addr) {
  const bool mainThread = Application.IsMainThread();
  const int64_t deadline = TheClock().MonotonicMs() + kExchangeLimitMs;
  int wake = -1;
  bool connected = false;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      connected = true;
      break;
    }
    if (errno != EAGAIN) break;
    const int64_t left = deadline - TheClock().MonotonicMs();
    if (left <= 0) break;
    if (wake < 0) {
      wake = mainThread ? ReadableSet({Application.AbandonFd(), Application.SentMessageFd()})
                        : ReadableSet({Application.AbandonFd()});
      if (wake < 0) break;
    }
    TheClock().WaitReadable(wake, std::min(left, kConnectRetryMs));
    if (Application.SendsAbandoned()) break;
    if (mainThread) Application.HandleSentMessages();
  }
  if (wake >= 0) ::close(wake);
  return connected;
}

// Waits until the reply (or the peer's end) can be read; false when the wait
// was given up. The main thread handles the messages sent to its own windows
// meanwhile and waits as long as the peer takes, as a window does; other
// threads wait for the exchange limit. Abandoned sends end every wait.
bool AwaitReply(int fd) {
  if (!Application.IsMainThread()) {
    // One timed wait, through the clock, on both the reply and the abandon.
    int ep = ReadableSet({fd, Application.AbandonFd()});
    if (ep < 0) return false;
    bool ready = TheClock().WaitReadable(ep, kExchangeLimitMs);
    ::close(ep);
    return ready && !Application.SendsAbandoned();
  }
  pollfd pf[3] = {{fd, POLLIN, 0},
                  {Application.AbandonFd(), POLLIN, 0},
                  {Application.SentMessageFd(), POLLIN, 0}};
  for (;;) {
    if (::poll(pf, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (pf[1].revents & POLLIN) return false;
    if (pf[2].revents & POLLIN) Application.HandleSentMessages();
    if (pf[0].revents) return true;
  }
}

std::string SocketPath(HWND h) { return WindowDirectory() + "/" + std::to_string(h); }

}  // namespace

std::string WindowDirectory() {
  const char* env = std::getenv("QUILLET_WINDOWS");
  std::string dir = env && *env ? env : "/tmp/quillet-windows-" + std::to_string(::getuid());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "window directory %s cannot be created: %s\n", dir.c_str(),
                   std::strerror(errno));
      throw EWindowError("window directory cannot be created: " + dir);
    }
    if (::stat(dir.c_str(), &st) != 0) throw EWindowError("window directory missing: " + dir);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    std::fprintf(stderr,
                 "window directory %s refused: it must be a folder of this user that "
                 "group and others cannot write to\n",
                 dir.c_str());
    throw EWindowError("window directory refused: " + dir);
  }
  return dir;
}

int64_t SendMessage(HWND h, uint32_t msg, int64_t wParam, int64_t lParam,
                    const std::string* data) {
  if (Application.SendsAbandoned()) return 0;
  std::string path;
  try {
    path = SocketPath(h);
  } catch (const EWindowError&) {
    return 0;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 0;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  if (!ConnectWithin(fd, addr)) {
    ::close(fd);
    return 0;
  }
  std::string request;
  PutLe(request, msg, 4);
  PutLe(request, static_cast<uint64_t>(wParam), 8);
  PutLe(request, static_cast<uint64_t>(lParam), 8);
  PutLe(request, data ? data->size() : 0, 4);
  if (data) request += *data;

  int64_t result = 0;
  unsigned char reply[8];
  if (WriteAll(fd, request) && AwaitReply(fd) && ReadAll(fd, reply, sizeof reply))
    result = static_cast<int64_t>(GetLe(reply, 8));
  ::close(fd);
  return result;
}

int64_t SendCopyData(HWND h, int64_t wParam, int64_t kind, const std::string& data) {
  return SendMessage(h, WM_COPYDATA, wParam, kind, &data);
}

// The answers on their way back to the channel's thread, each under the
// identity of its exchange (a descriptor number may have been reused by
// then). The wake-up descriptor lives as long as any reply that may still
// write to it.
struct THostChannel::TAnswers {
  TAnswers() : WakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~TAnswers() {
    if (WakeFd >= 0) ::close(WakeFd);
  }
  TAnswers(const TAnswers&) = delete;
  TAnswers& operator=(const TAnswers&) = delete;

  std::mutex Lock;
  std::vector<std::pair<uint64_t, int64_t>> Done;  // Lock: exchange, result
  bool Closed = false;                              // Lock
  const int WakeFd;
};

void THostChannel::TReply::Answer(int64_t result) const {
  if (!FAnswers) return;
  std::lock_guard<std::mutex> g(FAnswers->Lock);
  if (FAnswers->Closed) return;
  FAnswers->Done.emplace_back(FExchange, result);
  uint64_t one = 1;
  ssize_t n = ::write(FAnswers->WakeFd, &one, sizeof one);
  (void)n;
}

bool THostChannel::TReply::ChannelClosed() const {
  if (!FAnswers) return true;
  std::lock_guard<std::mutex> g(FAnswers->Lock);
  return FAnswers->Closed;
}

THostChannel::~THostChannel() { Close(); }

void THostChannel::Open(HWND h, Handler handler) {
  Close();
  FPath = SocketPath(h);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (FPath.size() >= sizeof addr.sun_path) throw EWindowError("window path too long: " + FPath);
  std::memcpy(addr.sun_path, FPath.c_str(), FPath.size() + 1);

  auto answers = std::make_shared<TAnswers>();
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || stop < 0 || answers->WakeFd < 0) {
    std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (stop >= 0) ::close(stop);
    throw EWindowError("window socket: " + why);
  }
  ::unlink(FPath.c_str());  // a socket left behind by an ended process of this handle
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    ::close(stop);
    throw EWindowError("window " + FPath + ": " + why);
  }
  FFd = fd;
  FStopFd = stop;
  FAnswers = std::move(answers);
  FHandle = h;
  FHandler = std::move(handler);
  FThread = std::thread([this] { Serve(); });
}

void THostChannel::Close() {
  if (FFd < 0) return;
  {
    // Answers from now on are dropped: the callers are about to be closed.
    std::lock_guard<std::mutex> g(FAnswers->Lock);
    FAnswers->Closed = true;
    FAnswers->Done.clear();
  }
  uint64_t one = 1;
  ssize_t n = ::write(FStopFd, &one, sizeof one);
  (void)n;
  if (FThread.joinable()) FThread.join();
  ::unlink(FPath.c_str());
  ::close(FFd);
  ::close(FStopFd);
  FFd = FStopFd = -1;
  FAnswers.reset();
  FHandler = nullptr;
}

namespace {

// Reading: the request comes in, against one deadline for the whole frame.
// Awaiting: handed over, no deadline (the answer takes what it takes).
// Writing: the reply goes out, against a deadline of its own.
enum class TStage { Reading, Awaiting, Writing };

struct TExchange {
  uint64_t Id = 0;
  int Fd = -1;
  TStage Stage = TStage::Reading;
  std::string Bytes;  // the request as it arrives, then the reply still to write
  int64_t Deadline = 0;
  bool Over = false;  // answered, failed, or given up on
};

constexpr size_t kRequestHead = 24;
// No window message carries a megabyte.
constexpr uint32_t kMaxRequestData = 1u << 20;
// Exchanges open at the same time; more callers wait in the listen backlog.
constexpr size_t kMaxExchanges = 32;
// How long callers wait in the backlog when there was no descriptor to take
// one with: the listener stays readable, and trying again at once would spin.
constexpr int64_t kNoDescriptorPauseMs = 50;

bool OutOfDescriptors(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Bytes the frame needs in all, once its head is in; 0 while it is not, or
// when the head announces too much.
size_t FrameSize(const std::string& in) {
  if (in.size() < kRequestHead) return 0;
  auto n = static_cast<uint32_t>(GetLe(reinterpret_cast<const unsigned char*>(in.data()) + 20, 4));
  return n > kMaxRequestData ? 0 : kRequestHead + n;
}

// Pulls what the peer sent; false when the exchange is over (closed,
// failed or oversized).
bool Pull(TExchange& x) {
  char buf[4096];
  for (;;) {
    size_t want = sizeof buf;
    if (size_t frame = FrameSize(x.Bytes)) want = std::min(want, frame - x.Bytes.size());
    if (want == 0) return true;
    ssize_t r = ::recv(x.Fd, buf, want, 0);
    if (r > 0) {
      x.Bytes.append(buf, static_cast<size_t>(r));
      if (x.Bytes.size() >= kRequestHead && FrameSize(x.Bytes) == 0) return false;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Writes what is left of the reply; false when the exchange failed.
bool Push(TExchange& x) {
  while (!x.Bytes.empty()) {
    ssize_t w = ::send(x.Fd, x.Bytes.data(), x.Bytes.size(), MSG_NOSIGNAL);
    if (w > 0) {
      x.Bytes.erase(0, static_cast<size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

TMessage Parse(const std::string& in) {
  const auto* head = reinterpret_cast<const unsigned char*>(in.data());
  TMessage m;
  m.Msg = static_cast<uint32_t>(GetLe(head, 4));
  m.WParam = static_cast<int64_t>(GetLe(head + 4, 8));
  m.LParam = static_cast<int64_t>(GetLe(head + 12, 8));
  m.Data = in.substr(kRequestHead);
  return m;
}

// The answer goes out now; what the socket does not take at once is written
// as it drains, within the exchange limit.
void StartReply(TExchange& x, int64_t result, int64_t now) {
  x.Stage = TStage::Writing;
  x.Bytes.clear();
  PutLe(x.Bytes, static_cast<uint64_t>(result), 8);
  x.Deadline = now + kExchangeLimitMs;
  if (!Push(x) || x.Bytes.empty()) x.Over = true;
}

}  // namespace

// Every caller's frame is read at the same time, each against one deadline
// for the whole frame, so that a peer that trickles or stalls costs nobody
// else a wait. Complete requests are handed to the handler in the order they
// completed; the thread goes on reading while they are answered, so that a
// request sent from inside the handling of another is read too.
void THostChannel::Serve() {
  std::vector<TExchange> open;
  std::vector<pollfd> pf;
  uint64_t lastId = 0;
  constexpr size_t kFixed = 3;  // listener, stop, answers
  bool starved = false;  // the last accept found no descriptor
  for (;;) {
    const bool listening = open.size() < kMaxExchanges && !starved;
    pf.assign({{FFd, static_cast<short>(listening ? POLLIN : 0), 0},
               {FStopFd, POLLIN, 0},
               {FAnswers->WakeFd, POLLIN, 0}});
    int64_t now = TheClock().MonotonicMs();
    int64_t wait = starved ? kNoDescriptorPauseMs : -1;
    for (const TExchange& x : open) {
      // A caller waiting for its answer is only watched for hanging up.
      const short events = x.Stage == TStage::Reading   ? POLLIN
                           : x.Stage == TStage::Writing ? POLLOUT
                                                        : 0;
      pf.push_back({x.Fd, events, 0});
      if (x.Stage == TStage::Awaiting) continue;
      int64_t left = std::max<int64_t>(0, x.Deadline - now);
      // Short slices, so that a test's manual clock is seen moving too.
      wait = wait < 0 ? std::min<int64_t>(left, 100) : std::min(wait, left);
    }
    starved = false;
    int rc = ::poll(pf.data(), pf.size(), static_cast<int>(wait));
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0 && (pf[1].revents & POLLIN)) break;

    now = TheClock().MonotonicMs();
    for (size_t i = 0; rc > 0 && i < open.size(); ++i) {
      TExchange& x = open[i];
      const short got = pf[i + kFixed].revents;
      if (!got) continue;
      switch (x.Stage) {
        case TStage::Reading:
          if (!Pull(x)) {
            x.Over = true;
          } else if (size_t frame = FrameSize(x.Bytes); frame != 0 && x.Bytes.size() == frame) {
            x.Stage = TStage::Awaiting;
            TMessage m = Parse(x.Bytes);
            std::string().swap(x.Bytes);  // a large request's room goes now
            TReply reply;
            reply.FAnswers = FAnswers;
            reply.FExchange = x.Id;
            try {
              if (FHandler)
                FHandler(std::move(m), reply);
              else
                reply.Answer(0);
            } catch (...) {
              x.Over = true;
            }
          }
          break;
        case TStage::Awaiting:
          x.Over = (got & (POLLHUP | POLLERR | POLLNVAL)) != 0;  // the caller has gone
          break;
        case TStage::Writing:
          x.Over = !Push(x) || x.Bytes.empty();
          break;
      }
    }

    if (rc > 0 && (pf[2].revents & POLLIN)) {
      uint64_t count;
      ssize_t n = ::read(FAnswers->WakeFd, &count, sizeof count);
      (void)n;
      std::vector<std::pair<uint64_t, int64_t>> done;
      {
        std::lock_guard<std::mutex> g(FAnswers->Lock);
        done.swap(FAnswers->Done);
      }
      for (const auto& [id, result] : done) {
        // An answer for a caller that has gone meanwhile finds nobody.
        auto x = std::find_if(open.begin(), open.end(), [id = id](const TExchange& e) {
          return e.Id == id && e.Stage == TStage::Awaiting && !e.Over;
        });
        if (x != open.end()) StartReply(*x, result, now);
      }
    }

    std::erase_if(open, [now](TExchange& x) {
      // The peer took too long to send its request or take its reply.
      if (x.Stage != TStage::Awaiting && now >= x.Deadline) x.Over = true;
      if (x.Over) ::close(x.Fd);
      return x.Over;
    });

    if (rc > 0 && (pf[0].revents & POLLIN)) {
      int fd = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        starved = OutOfDescriptors(errno);
        continue;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        ::close(fd);
        continue;
      }
      TExchange x;
      x.Id = ++lastId;
      x.Fd = fd;
      x.Deadline = now + kExchangeLimitMs;
      open.push_back(std::move(x));
    }
  }
  for (const TExchange& x : open) ::close(x.Fd);
}

}  // namespace plat
