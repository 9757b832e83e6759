#include "IdTCPConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "Clock.h"

namespace plat {
namespace {

constexpr size_t kInputChunk = 16384;
constexpr size_t kMaxPull = 1 << 20;

}  // namespace

EIdSocketError::EIdSocketError(int err)
    : EIdException("Socket Error # " + std::to_string(err) + " " + std::strerror(err)), FErr(err) {}

TIdTCPConnection::TIdTCPConnection(int fd) : FFd(fd), FIn(kInputChunk) {
  ::fcntl(FFd, F_SETFL, ::fcntl(FFd, F_GETFL) | O_NONBLOCK);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(FFd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
      addr.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) FPeerIP = text;
  }
}

TIdTCPConnection::~TIdTCPConnection() { ::close(FFd); }

bool TIdTCPConnection::FillNoWait() {
  if (FInPos == FInEnd) FInPos = FInEnd = 0;
  if (FInEnd == FIn.size()) {
    if (FInPos > 0) {
      std::memmove(FIn.data(), FIn.data() + FInPos, Buffered());
      FInEnd -= FInPos;
      FInPos = 0;
    } else {
      FIn.resize(FIn.size() * 2);
    }
  }
  for (;;) {
    ssize_t n = ::recv(FFd, FIn.data() + FInEnd, FIn.size() - FInEnd, 0);
    if (n > 0) {
      FInEnd += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      FPeerClosed = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    int err = errno;
    FConnected.store(false, std::memory_order_release);
    throw EIdSocketError(err);
  }
}

void TIdTCPConnection::FillWait(int64_t waitLimitMs) {
  for (;;) {
    if (!Connected()) throw EIdNotConnected();
    if (FillNoWait()) return;
    if (FPeerClosed) {
      FConnected.store(false, std::memory_order_release);
      throw EIdConnClosedGracefully();
    }
    if (!TheClock().WaitReadable(FFd, waitLimitMs)) throw EIdReadTimeout();
  }
}

void TIdTCPConnection::ReadBuffer(void* buf, size_t n, int64_t waitLimitMs) {
  auto* out = static_cast<uint8_t*>(buf);
  while (n > 0) {
    if (Buffered() == 0) {
      if (n >= kInputChunk) {
        ReadDirect(out, n, waitLimitMs);  // a large body skips the buffer
        return;
      }
      FillWait(waitLimitMs);
    }
    size_t take = std::min(n, Buffered());
    std::memcpy(out, FIn.data() + FInPos, take);
    FInPos += take;
    out += take;
    n -= take;
  }
}

void TIdTCPConnection::ReadDirect(uint8_t* out, size_t n, int64_t waitLimitMs) {
  while (n > 0) {
    if (!Connected()) throw EIdNotConnected();
    ssize_t r = ::recv(FFd, out, n, 0);
    if (r > 0) {
      out += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      FPeerClosed = true;
      FConnected.store(false, std::memory_order_release);
      throw EIdConnClosedGracefully();
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int err = errno;
      FConnected.store(false, std::memory_order_release);
      throw EIdSocketError(err);
    }
    if (!TheClock().WaitReadable(FFd, waitLimitMs)) throw EIdReadTimeout();
  }
}

size_t TIdTCPConnection::InputBufferSize() {
  try {
    // Bounded, so that a peer that floods cannot make the count grow memory
    // without end; what stays in the socket counts as arrived later.
    while (Connected() && Buffered() < kMaxPull && FillNoWait()) {
    }
  } catch (const EIdSocketError&) {
    // The failure shows up at the next read.
  }
  return Buffered();
}

void TIdTCPConnection::DiscardInput(size_t n) { FInPos += std::min(n, Buffered()); }

void TIdTCPConnection::WriteBuffer(const void* buf, size_t n) {
  std::lock_guard<std::mutex> g(FWriteLock);
  const auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    if (!Connected()) throw EIdNotConnected();
    ssize_t w = ::send(FFd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      TheClock().WaitWritable(FFd, -1);
      continue;
    }
    int err = w < 0 ? errno : EPIPE;
    FConnected.store(false, std::memory_order_release);
    throw EIdSocketError(err);
  }
}

bool TIdTCPConnection::WriteNoWait(const void* buf, size_t n) {
  std::unique_lock<std::mutex> g(FWriteLock, std::try_to_lock);
  if (!g.owns_lock() || !Connected()) return false;
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::send(FFd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && done == 0) return false;
    break;
  }
  if (done == n) return true;
  DisconnectSocket();  // part of the bytes went out, or the socket failed
  return false;
}

void TIdTCPConnection::DisconnectSocket() {
  FConnected.store(false, std::memory_order_release);
  ::shutdown(FFd, SHUT_RDWR);
}

}  // namespace plat
