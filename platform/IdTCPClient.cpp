#include "IdTCPClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Clock.h"

namespace plat {
namespace {

// One attempt on one address; the fd on success, -1 and err otherwise.
int TryConnect(const addrinfo* ai, int64_t timeoutMs, int& err, bool& timedOut) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      err = errno;
      ::close(fd);
      return -1;
    }
    if (!TheClock().WaitWritable(fd, timeoutMs)) {
      timedOut = true;
      ::close(fd);
      return -1;
    }
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      ::close(fd);
      return -1;
    }
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

void TIdTCPClient::Connect(int64_t timeoutMs) {
  Disconnect();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string port = std::to_string(Port);
  int rc = ::getaddrinfo(Host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) throw EIdException(std::string("Host not found: ") + ::gai_strerror(rc));
  int err = ECONNREFUSED;
  bool timedOut = false;
  int fd = -1;
  for (const addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next)
    fd = TryConnect(ai, timeoutMs, err, timedOut);
  ::freeaddrinfo(list);
  if (fd < 0) {
    if (timedOut) throw EIdConnectTimeout();
    throw EIdSocketError(err);
  }
  auto connection = std::make_shared<TIdTCPConnection>(fd);
  std::lock_guard<std::mutex> g(FLock);
  FConnection = std::move(connection);
  FGeneration.fetch_add(1, std::memory_order_release);
}

void TIdTCPClient::Refresh(std::shared_ptr<TIdTCPConnection>& link, uint64_t& seen) const {
  uint64_t now = FGeneration.load(std::memory_order_acquire);
  if (now == seen && link) return;
  std::lock_guard<std::mutex> g(FLock);
  link = FConnection;
  seen = FGeneration.load(std::memory_order_relaxed);
}

std::shared_ptr<TIdTCPConnection> TIdTCPClient::Current() const {
  std::lock_guard<std::mutex> g(FLock);
  return FConnection;
}

bool TIdTCPClient::Connected() const {
  auto c = Current();
  return c && c->Connected();
}

void TIdTCPClient::ReadBuffer(void* buf, size_t n) {
  auto c = Current();
  if (!c) throw EIdNotConnected();
  c->ReadBuffer(buf, n);
}

void TIdTCPClient::WriteBuffer(const void* buf, size_t n) {
  auto c = Current();
  if (!c) throw EIdNotConnected();
  c->WriteBuffer(buf, n);
}

void TIdTCPClient::DisconnectSocket() {
  if (auto c = Current()) c->DisconnectSocket();
}

void TIdTCPClient::Disconnect() { DisconnectSocket(); }

}  // namespace plat
