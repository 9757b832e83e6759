#include "IdTCPConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "Clock.h"
#include "ThreadHooks.h"

namespace plat {
namespace {

// What one recv may bring in at most while the input buffer is of its
// usual size: many small packets at once, far below the size where the
// allocator would map memory of its own for it.
constexpr size_t kInputChunk = 64 * 1024;
constexpr size_t kMaxPull = 1 << 20;

// Sends all of the parts, waiting while the socket is full. Returns 0 or the
// error number; done counts the bytes that went out.
int SendAll(int fd, iovec* parts, int count, size_t& done) {
  done = 0;
  msghdr msg{};
  while (count > 0) {
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<size_t>(std::min(count, IOV_MAX));
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BeforeBlock();
        TheClock().WaitWritable(fd, -1);
        continue;
      }
      return errno;
    }
    if (w == 0) return EPIPE;
    done += static_cast<size_t>(w);
    auto left = static_cast<size_t>(w);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return 0;
}

}  // namespace

EIdSocketError::EIdSocketError(int err)
    : EIdException("Socket Error # " + std::to_string(err) + " " + std::strerror(err)), FErr(err) {}

TIdTCPConnection::TIdTCPConnection(int fd) : FFd(fd) {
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

void TIdTCPConnection::Reserve(size_t room) {
  // Not zero-filled: recv writes what is read.
  auto bigger = std::make_unique_for_overwrite<uint8_t[]>(room);
  if (Buffered() > 0) std::memcpy(bigger.get(), FIn.get() + FInPos, Buffered());
  FInEnd -= FInPos;
  FInPos = 0;
  FIn = std::move(bigger);
  FInSize = room;
}

void TIdTCPConnection::RaiseDeferred() {
  if (FDeferredErr == 0) return;
  const int err = FDeferredErr;
  FDeferredErr = 0;
  FConnected.store(false, std::memory_order_release);
  throw EIdSocketError(err);
}

void TIdTCPConnection::Compact() {
  std::memmove(FIn.get(), FIn.get() + FInPos, Buffered());
  FInEnd -= FInPos;
  FInPos = 0;
}

bool TIdTCPConnection::RecvMore(int& err) {
  err = 0;
  for (;;) {
    ssize_t n = ::recv(FFd, FIn.get() + FInEnd, FInSize - FInEnd, 0);
    if (n > 0) {
      FInEnd += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      FPeerClosed = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) err = errno;
    return false;
  }
}

bool TIdTCPConnection::PullNoWait() {
  if (!FIn || FPeerClosed || FDeferredErr != 0 || !Connected()) return false;
  if (FInPos > 0) Compact();  // what is left is less than a packet: a short move
  if (FInEnd == FInSize) return false;
  return RecvMore(FDeferredErr);
}

bool TIdTCPConnection::FillNoWait() {
  RaiseDeferred();
  if (FInPos == FInEnd) FInPos = FInEnd = 0;
  if (!FIn) {
    Reserve(kInputChunk);
  } else if (FInEnd == FInSize) {
    if (FInPos > 0)
      Compact();
    else
      Reserve(FInSize * 2);
  }
  int err = 0;
  if (RecvMore(err)) return true;
  if (err == 0) return false;
  FConnected.store(false, std::memory_order_release);
  throw EIdSocketError(err);
}

void TIdTCPConnection::BeforeWait() {
  BeforeBlock();
  FlushPending();
  // A connection that waits holds no input buffer: an idle client costs
  // only what it is, and a busy one keeps its buffer while its bytes keep
  // coming.
  if (Buffered() == 0 && FIn) {
    FIn.reset();
    FInSize = FInPos = FInEnd = 0;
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
    BeforeWait();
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
    std::memcpy(out, FIn.get() + FInPos, take);
    FInPos += take;
    out += take;
    n -= take;
  }
}

void TIdTCPConnection::ReadDirect(uint8_t* out, size_t n, int64_t waitLimitMs) {
  RaiseDeferred();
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
    BeforeWait();
    if (!TheClock().WaitReadable(FFd, waitLimitMs)) throw EIdReadTimeout();
  }
}

size_t TIdTCPConnection::InputBufferSize() {
  try {
    // Bounded, so that a peer that floods cannot make the count grow memory
    // without end; what stays in the socket counts as arrived later.
    while (Connected() && FDeferredErr == 0 && Buffered() < kMaxPull && FillNoWait()) {
    }
  } catch (const EIdSocketError&) {
    // The failure shows up at the next read.
  }
  return Buffered();
}

void TIdTCPConnection::DiscardInput(size_t n) { FInPos += std::min(n, Buffered()); }

const uint8_t* TIdTCPConnection::TakeInput(size_t n) {
  if (Buffered() < n) return nullptr;
  const uint8_t* bytes = FIn.get() + FInPos;
  FInPos += n;
  return bytes;
}

const uint8_t* TIdTCPConnection::PeekInput(size_t n) const {
  return Buffered() >= n ? FIn.get() + FInPos : nullptr;
}

void TIdTCPConnection::SendLocked(const void* buf, size_t n) {
  iovec parts[2];
  int count = 0;
  if (!FPending.empty()) parts[count++] = {FPending.data(), FPending.size()};
  if (n > 0) parts[count++] = {const_cast<void*>(buf), n};
  if (count == 0) return;
  if (!Connected()) {
    FPending.clear();
    throw EIdNotConnected();
  }
  size_t done = 0;
  const int err = SendAll(FFd, parts, count, done);
  FPending.clear();
  if (err != 0) {
    FConnected.store(false, std::memory_order_release);
    throw EIdSocketError(err);
  }
}

void TIdTCPConnection::WriteBuffer(const void* buf, size_t n) {
  std::lock_guard<std::mutex> g(FWriteLock);
  SendLocked(buf, n);
}

void TIdTCPConnection::WriteLater(const void* buf, size_t n) {
  std::lock_guard<std::mutex> g(FWriteLock);
  const auto* p = static_cast<const uint8_t*>(buf);
  FPending.insert(FPending.end(), p, p + n);
}

void TIdTCPConnection::FlushPending() {
  std::lock_guard<std::mutex> g(FWriteLock);
  SendLocked(nullptr, 0);
}

size_t TIdTCPConnection::WriteAvailable(const iovec* parts, int count, int& err) {
  std::lock_guard<std::mutex> g(FWriteLock);
  err = Connected() ? 0 : ENOTCONN;
  size_t done = 0;
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(parts);
  msg.msg_iovlen = static_cast<size_t>(std::min(count, IOV_MAX));
  while (err == 0) {
    ssize_t w = ::sendmsg(FFd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) {
      done = static_cast<size_t>(w);  // what does not fit now waits for the caller's next try
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    err = errno;
  }
  if (err != 0) FConnected.store(false, std::memory_order_release);
  return done;
}

size_t TIdTCPConnection::WriteGather(iovec* parts, int count, int& err) {
  std::lock_guard<std::mutex> g(FWriteLock);
  size_t done = 0;
  err = Connected() ? SendAll(FFd, parts, count, done) : ENOTCONN;
  if (err != 0) FConnected.store(false, std::memory_order_release);
  return done;
}

bool TIdTCPConnection::WriteNoWait(const void* buf, size_t n) {
  std::unique_lock<std::mutex> g(FWriteLock, std::try_to_lock);
  // Bytes held back for a later write would go out first and could make it
  // wait.
  if (!g.owns_lock() || !Connected() || !FPending.empty()) return false;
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

void TIdTCPConnection::Disconnect() {
  try {
    FlushPending();
  } catch (const EIdException&) {
    // Closing anyway.
  }
  DisconnectSocket();
}

void TIdTCPConnection::DisconnectSocket() {
  FConnected.store(false, std::memory_order_release);
  ::shutdown(FFd, SHUT_RDWR);
}

}  // namespace plat
