#include "HostChannel.h"

#include <fcntl.h>
#include <poll.h>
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
#include <vector>

#include "Application.h"
#include "Clock.h"

namespace plat {
namespace {

// A peer that has not sent its whole request, or taken its whole reply,
// within this time is given up on.
constexpr int64_t kExchangeLimitMs = 10000;

void PutLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t GetLe(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

bool SetNonBlocking(int fd) {
  return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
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

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  SetNonBlocking(fd);
  std::string request;
  PutLe(request, msg, 4);
  PutLe(request, static_cast<uint64_t>(wParam), 8);
  PutLe(request, static_cast<uint64_t>(lParam), 8);
  PutLe(request, data ? data->size() : 0, 4);
  if (data) request += *data;

  int64_t result = 0;
  if (WriteAll(fd, request)) {
    if (Application.IsMainThread()) {
      // Keep answering what is sent to our own windows while we wait, so that
      // a host that calls back inside its handler cannot deadlock us.
      pollfd pf[2] = {{fd, POLLIN, 0}, {Application.SentMessageFd(), POLLIN, 0}};
      for (;;) {
        int rc = ::poll(pf, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) break;
        if (pf[1].revents & POLLIN) Application.HandleSentMessages();
        if (pf[0].revents) break;
      }
    }
    unsigned char reply[8];
    if (ReadAll(fd, reply, sizeof reply)) result = static_cast<int64_t>(GetLe(reply, 8));
  }
  ::close(fd);
  return result;
}

int64_t SendCopyData(HWND h, int64_t wParam, int64_t kind, const std::string& data) {
  return SendMessage(h, WM_COPYDATA, wParam, kind, &data);
}

THostChannel::~THostChannel() { Close(); }

void THostChannel::Open(HWND h, Handler handler) {
  Close();
  FPath = SocketPath(h);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (FPath.size() >= sizeof addr.sun_path) throw EWindowError("window path too long: " + FPath);
  std::memcpy(addr.sun_path, FPath.c_str(), FPath.size() + 1);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw EWindowError("window socket: " + std::string(std::strerror(errno)));
  ::unlink(FPath.c_str());  // a socket left behind by an ended process of this handle
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    throw EWindowError("window " + FPath + ": " + why);
  }
  FFd = fd;
  FStopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FHandle = h;
  FHandler = std::move(handler);
  FServing.store(true);
  FThread = std::thread([this] {
    Serve();
    FServing.store(false);
  });
}

void THostChannel::Close(const std::function<void()>& pump) {
  if (FFd < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(FStopFd, &one, sizeof one);
  (void)n;
  while (pump && FServing.load()) {
    pump();
    // Waiting for our own thread to let go, not a timed behaviour: real time
    // even under a test's manual clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (FThread.joinable()) FThread.join();
  ::unlink(FPath.c_str());
  ::close(FFd);
  ::close(FStopFd);
  FFd = FStopFd = -1;
}

namespace {

// One request on its way in: the bytes so far and the moment by which the
// whole frame must have arrived.
struct TExchange {
  int Fd = -1;
  std::string In;
  int64_t Deadline = 0;
};

constexpr size_t kRequestHead = 24;
// No window message carries a megabyte.
constexpr uint32_t kMaxRequestData = 1u << 20;
// Exchanges read at the same time; more callers wait in the listen backlog.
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
    if (size_t frame = FrameSize(x.In)) want = std::min(want, frame - x.In.size());
    if (want == 0) return true;
    ssize_t r = ::recv(x.Fd, buf, want, 0);
    if (r > 0) {
      x.In.append(buf, static_cast<size_t>(r));
      if (x.In.size() >= kRequestHead && FrameSize(x.In) == 0) return false;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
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

}  // namespace

// Every caller's frame is read at the same time, each against one deadline
// for the whole frame, so that a peer that trickles or stalls costs nobody
// else a wait. Complete requests are handled one at a time, in the order
// they completed.
void THostChannel::Serve() {
  std::vector<TExchange> open;
  std::vector<pollfd> pf;
  bool starved = false;  // the last accept found no descriptor
  for (;;) {
    const bool listening = open.size() < kMaxExchanges && !starved;
    pf.assign({{FFd, static_cast<short>(listening ? POLLIN : 0), 0}, {FStopFd, POLLIN, 0}});
    int64_t now = TheClock().MonotonicMs();
    int64_t wait = starved ? kNoDescriptorPauseMs : -1;
    for (const TExchange& x : open) {
      pf.push_back({x.Fd, POLLIN, 0});
      int64_t left = std::max<int64_t>(0, x.Deadline - now);
      // Short slices, so that a test's manual clock is seen moving too.
      wait = wait < 0 ? std::min<int64_t>(left, 100) : std::min(wait, left);
    }
    starved = false;
    int rc = ::poll(pf.data(), pf.size(), static_cast<int>(wait));
    if (rc < 0 && errno != EINTR) break;
    if (pf[1].revents & POLLIN) break;

    now = TheClock().MonotonicMs();
    std::vector<TExchange> still;
    for (size_t i = 0; i < open.size(); ++i) {
      TExchange& x = open[i];
      bool alive = !(pf[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) || Pull(x);
      size_t frame = FrameSize(x.In);
      if (alive && frame != 0 && x.In.size() == frame) {
        Answer(x.Fd, Parse(x.In));
        alive = false;
      }
      if (alive && now >= x.Deadline) alive = false;  // the peer took too long
      if (alive)
        still.push_back(std::move(x));
      else
        ::close(x.Fd);
    }
    open.swap(still);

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
      open.push_back({fd, {}, now + kExchangeLimitMs});
    }
  }
  for (const TExchange& x : open) ::close(x.Fd);
}

void THostChannel::Answer(int fd, const TMessage& m) {
  int64_t result = FHandler ? FHandler(m) : 0;
  std::string reply;
  PutLe(reply, static_cast<uint64_t>(result), 8);
  WriteAll(fd, reply);
}

}  // namespace plat
