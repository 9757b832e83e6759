#include "HostChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Application.h"
#include "Clock.h"

namespace plat {
namespace {

// A peer that stalls in the middle of a request or reply is given up on.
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

void THostChannel::Serve() {
  pollfd pf[2] = {{FFd, POLLIN, 0}, {FStopFd, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(pf, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (pf[1].revents & POLLIN)) return;
    int fd = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid()) {
      SetNonBlocking(fd);
      ServeOne(fd);
    }
    ::close(fd);
  }
}

void THostChannel::ServeOne(int fd) {
  unsigned char head[24];
  if (!ReadAll(fd, head, sizeof head)) return;
  TMessage m;
  m.Msg = static_cast<uint32_t>(GetLe(head, 4));
  m.WParam = static_cast<int64_t>(GetLe(head + 4, 8));
  m.LParam = static_cast<int64_t>(GetLe(head + 12, 8));
  uint32_t n = static_cast<uint32_t>(GetLe(head + 20, 4));
  if (n > (1u << 20)) return;  // no window message carries a megabyte
  m.Data.resize(n);
  if (n > 0 && !ReadAll(fd, m.Data.data(), n)) return;
  int64_t result = FHandler ? FHandler(m) : 0;
  std::string reply;
  PutLe(reply, static_cast<uint64_t>(result), 8);
  WriteAll(fd, reply);
}

}  // namespace plat
