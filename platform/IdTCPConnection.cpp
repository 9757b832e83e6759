#include "IdTCPConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "Clock.h"
#include "IdBacklogSender.h"
#include "ThreadHooks.h"

namespace plat {
namespace {

// What one recv may bring in at most while the input buffer is of its
// usual size: many small packets at once, far below the size where the
// allocator would map memory of its own for it.
constexpr size_t kInputChunk = 64 * 1024;
constexpr size_t kMaxPull = 1 << 20;

// What one drain of a backlog hands the socket at most per call.
constexpr int kPartsPerSend = 64;

// Unread input at the close would make the socket reset the connection and
// throw away what is still on its way to the peer: it is discarded first,
// a bounded amount (a peer that keeps sending gets its reset).
constexpr int kDiscardRounds = 16;

// One send of the parts without waiting: the bytes taken (0 when the socket
// is full), or -1 with err set.
ssize_t SendNoWait(int fd, const iovec* parts, int count, int& err) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(parts);
  msg.msg_iovlen = static_cast<size_t>(std::min(count, IOV_MAX));
  for (;;) {
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) return w;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    err = errno;
    return -1;
  }
}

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

TIdTCPConnection::~TIdTCPConnection() {
  int unread = 0;
  if (::ioctl(FFd, FIONREAD, &unread) == 0 && unread > 0) {
    std::vector<uint8_t> scratch(std::min(static_cast<size_t>(unread), kInputChunk));
    for (int i = 0; i < kDiscardRounds; ++i)
      if (::recv(FFd, scratch.data(), scratch.size(), MSG_DONTWAIT) <= 0) break;
  }
  ::close(FFd);
}

void TIdTCPConnection::UseBacklog(TIdBacklogSender* sender, std::weak_ptr<TIdTCPConnection> self,
                                  void* owner) {
  FSender = sender;
  FSelf = std::move(self);
  FOwner = owner;
}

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
    FHasPending.store(false, std::memory_order_release);
    throw EIdNotConnected();
  }
  size_t done = 0;
  const int err = SendAll(FFd, parts, count, done);
  FPending.clear();
  FHasPending.store(false, std::memory_order_release);
  if (err != 0) {
    FConnected.store(false, std::memory_order_release);
    throw EIdSocketError(err);
  }
}

bool TIdTCPConnection::OutputLocked(const void* buf, size_t n, TMakeLost lost, TLostPackets& cut) {
  const size_t held = FPending.size();
  const size_t total = held + n;
  struct Done {  // the held-back bytes are in the output, or gone, whatever happens
    TIdTCPConnection& C;
    ~Done() {
      C.FPending.clear();
      C.FHasPending.store(false, std::memory_order_release);
    }
  } done{*this};
  if (!Connected()) throw EIdNotConnected();
  if (total == 0) return false;
  const auto* bytes = static_cast<const uint8_t*>(buf);
  if (FBacklog) {
    // Behind what waits already, whole; a peer that lets it grow past the
    // bound is cut.
    if (FBacklog->Bytes + total > kBacklogLimit) {
      CutLocked(cut);
      throw EIdBacklogFull();
    }
    if (held > 0) FBacklog->Packets.push_back({std::move(FPending), 0, {}});
    if (n > 0) FBacklog->Packets.push_back({{bytes, bytes + n}, 0, lost ? lost() : TLost{}});
    FBacklog->Bytes += total;
    FWritten += total;
    return false;
  }
  iovec parts[2];
  int count = 0;
  if (held > 0) parts[count++] = {FPending.data(), held};
  if (n > 0) parts[count++] = {const_cast<void*>(buf), n};
  int err = 0;
  const ssize_t w = SendNoWait(FFd, parts, count, err);
  if (w < 0) {
    CutLocked(cut);
    throw EIdSocketError(err);
  }
  auto taken = static_cast<size_t>(w);
  FWritten += total;
  FSent.fetch_add(taken, std::memory_order_acq_rel);
  if (taken == total) return false;
  // The socket is full: the rest waits, and the sender is to be told.
  FBacklog = std::make_unique<TBacklog>();
  if (held > 0) {
    if (taken < held) {
      FBacklog->Packets.push_back({std::move(FPending), taken, {}});
      taken = 0;
    } else {
      taken -= held;
    }
  }
  if (n > 0) FBacklog->Packets.push_back({{bytes, bytes + n}, taken, lost ? lost() : TLost{}});
  for (const TOutPacket& p : FBacklog->Packets) FBacklog->Bytes += p.Bytes.size();
  FProgressMs.store(TheClock().MonotonicMs(), std::memory_order_release);
  FSeenDelivered = Delivered();
  FArmed.store(true, std::memory_order_release);
  return true;
}

void TIdTCPConnection::CutLocked(TLostPackets& cut) {
  FConnected.store(false, std::memory_order_release);
  if (FBacklog) {
    for (TOutPacket& p : FBacklog->Packets) cut.push_back(std::move(p));
    FBacklog.reset();
    // A peer that does not take its bytes would hold the socket's own
    // buffers for minutes after the close: the close resets it instead.
    const linger reset{1, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  FPending.clear();
  FHasPending.store(false, std::memory_order_release);
  FShutWhenDrained = false;
  FArmed.store(false, std::memory_order_release);
  FEnded.store(true, std::memory_order_release);
  ::shutdown(FFd, SHUT_RDWR);
}

void TIdTCPConnection::RunLost(TLostPackets& lost) {
  for (TOutPacket& p : lost) {
    if (!p.Lost) continue;
    try {
      p.Lost(p.Bytes.data(), p.Bytes.size());
    } catch (...) {
      // What becomes of a lost packet is its writer's business.
    }
  }
  lost.clear();
}

void TIdTCPConnection::Arm() {
  if (std::shared_ptr<TIdTCPConnection> self = FSelf.lock()) FSender->Arm(std::move(self));
}

uint64_t TIdTCPConnection::WriteBuffer(const void* buf, size_t n, TMakeLost lost) {
  TLostPackets cut;
  std::exception_ptr failure;
  bool began = false;
  uint64_t end = 0;
  {
    std::unique_lock<std::mutex> g(FWriteLock);
    if (!FSender) {
      SendLocked(buf, n);
      return 0;
    }
    try {
      began = OutputLocked(buf, n, lost, cut);
    } catch (...) {
      failure = std::current_exception();
    }
    end = FWritten;
  }
  if (failure) {
    const size_t waiting = Unsent(cut);
    RunLost(cut);
    try {
      std::rethrow_exception(failure);
    } catch (const EIdBacklogFull&) {
      FSender->Report(*this, TCut::Full, waiting);
      throw;
    }
  }
  if (began) Arm();
  return end;
}

void TIdTCPConnection::WriteLater(const void* buf, size_t n) {
  std::lock_guard<std::mutex> g(FWriteLock);
  const auto* p = static_cast<const uint8_t*>(buf);
  FPending.insert(FPending.end(), p, p + n);
  FHasPending.store(true, std::memory_order_release);
}

void TIdTCPConnection::FlushPending() {
  if (FHasPending.load(std::memory_order_acquire)) WriteBuffer(nullptr, 0);
}

size_t TIdTCPConnection::WriteAvailable(const iovec* parts, int count, int& err) {
  std::lock_guard<std::mutex> g(FWriteLock);
  err = Connected() ? 0 : ENOTCONN;
  size_t done = 0;
  if (err == 0) {
    const ssize_t w = SendNoWait(FFd, parts, count, err);
    if (w > 0) done = static_cast<size_t>(w);  // the rest waits for the caller's next try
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

TIdTCPConnection::TDrain TIdTCPConnection::Drain() {
  TLostPackets cut;
  TDrain result = TDrain::Waiting;
  {
    std::lock_guard<std::mutex> g(FWriteLock);
    for (;;) {
      if (!FBacklog) {
        FArmed.store(false, std::memory_order_release);
        result = FEnded.load() ? TDrain::Ended : TDrain::Empty;
        break;
      }
      iovec parts[kPartsPerSend];
      int count = 0;
      size_t wanted = 0;
      for (const TOutPacket& p : FBacklog->Packets) {
        if (count == kPartsPerSend) break;
        parts[count++] = {const_cast<uint8_t*>(p.Bytes.data()) + p.Sent, p.Bytes.size() - p.Sent};
        wanted += p.Bytes.size() - p.Sent;
      }
      int err = 0;
      const ssize_t w = SendNoWait(FFd, parts, count, err);
      if (w < 0) {
        CutLocked(cut);
        result = TDrain::Ended;
        break;
      }
      if (w == 0) break;
      FSent.fetch_add(static_cast<uint64_t>(w), std::memory_order_acq_rel);
      FProgressMs.store(TheClock().MonotonicMs(), std::memory_order_release);
      auto left = static_cast<size_t>(w);
      auto& packets = FBacklog->Packets;
      while (left > 0) {
        TOutPacket& p = packets.front();
        const size_t rest = p.Bytes.size() - p.Sent;
        if (left < rest) {
          p.Sent += left;
          break;
        }
        left -= rest;
        FBacklog->Bytes -= p.Bytes.size();
        packets.pop_front();
      }
      if (packets.empty()) {
        FBacklog.reset();
        if (FShutWhenDrained) {  // an orderly close waited for it
          FShutWhenDrained = false;
          FEnded.store(true, std::memory_order_release);
          ::shutdown(FFd, SHUT_RDWR);
        }
        continue;
      }
      if (static_cast<size_t>(w) < wanted) break;  // the socket is full
    }
  }
  RunLost(cut);
  return result;
}

uint64_t TIdTCPConnection::Delivered() const {
  const uint64_t sent = FSent.load(std::memory_order_acquire);
  int queued = 0;  // sent, and not yet acknowledged by the peer
  if (::ioctl(FFd, SIOCOUTQ, &queued) != 0 || queued < 0) return sent;
  return sent - std::min<uint64_t>(sent, static_cast<uint64_t>(queued));
}

int64_t TIdTCPConnection::TakenNothingForLocked(int64_t nowMs) {
  if (!FBacklog) return 0;
  // A peer that takes bytes, however few, is reading. Its side of the link
  // makes room known in steps (a good part of its buffer at a time), so a
  // slow reader shows as bytes taken now and then, not at every look.
  const uint64_t delivered = Delivered();
  if (delivered != FSeenDelivered) {
    FSeenDelivered = delivered;
    FProgressMs.store(nowMs, std::memory_order_release);
  }
  return std::max<int64_t>(0, nowMs - FProgressMs.load(std::memory_order_acquire));
}

int64_t TIdTCPConnection::TakenNothingFor(int64_t nowMs) {
  std::lock_guard<std::mutex> g(FWriteLock);
  return TakenNothingForLocked(nowMs);
}

size_t TIdTCPConnection::CutIfStalled(int64_t nowMs, int64_t limitMs) {
  TLostPackets cut;
  size_t waiting = 0;
  {
    std::lock_guard<std::mutex> g(FWriteLock);
    if (!FBacklog || FWatchedUntil.load() > FSent.load()) return 0;
    if (TakenNothingForLocked(nowMs) < limitMs) return 0;
    waiting = Unsent(FBacklog->Packets);
    CutLocked(cut);
  }
  RunLost(cut);
  return waiting;
}

int64_t TIdTCPConnection::StallDeadline(int64_t nowMs, int64_t limitMs) const {
  if (FWatchedUntil.load() > FSent.load()) return nowMs + limitMs;
  return FProgressMs.load(std::memory_order_acquire) + limitMs;
}

bool TIdTCPConnection::Waiting(uint64_t end) const {
  return !FEnded.load(std::memory_order_acquire) && FSent.load(std::memory_order_acquire) < end;
}

size_t TIdTCPConnection::BacklogBytes() const {
  std::lock_guard<std::mutex> g(FWriteLock);
  return FBacklog ? Unsent(FBacklog->Packets) : 0;
}

void TIdTCPConnection::Watch(uint64_t end) {
  uint64_t now = FWatchedUntil.load(std::memory_order_acquire);
  while (now < end && !FWatchedUntil.compare_exchange_weak(now, end, std::memory_order_acq_rel)) {
  }
}

void TIdTCPConnection::Unwatch(uint64_t end) {
  FWatchedUntil.compare_exchange_strong(end, 0, std::memory_order_acq_rel);
}

void TIdTCPConnection::Disconnect() {
  if (!FSender) {
    try {
      FlushPending();
    } catch (const EIdException&) {
      // Closing anyway.
    }
    DisconnectSocket();
    return;
  }
  TLostPackets cut;
  bool began = false;
  {
    std::lock_guard<std::mutex> g(FWriteLock);
    try {
      if (Connected()) began = OutputLocked(nullptr, 0, {}, cut);
    } catch (const EIdException&) {
      // Closing anyway.
    }
    FConnected.store(false, std::memory_order_release);
    if (!FEnded.load()) {
      ::shutdown(FFd, SHUT_RD);  // the reading thread's wait ends now
      if (FBacklog) {
        FShutWhenDrained = true;
      } else {
        FEnded.store(true, std::memory_order_release);
        ::shutdown(FFd, SHUT_RDWR);
      }
    }
  }
  RunLost(cut);
  if (began) Arm();
}

void TIdTCPConnection::DisconnectSocket() {
  FConnected.store(false, std::memory_order_release);
  if (!FSender) {
    ::shutdown(FFd, SHUT_RDWR);
    return;
  }
  TLostPackets cut;
  {
    std::lock_guard<std::mutex> g(FWriteLock);
    CutLocked(cut);
  }
  RunLost(cut);
}

}  // namespace plat
