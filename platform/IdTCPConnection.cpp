#include "IdTCPConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "ClientMemory.h"
#include "Clock.h"
#include "IdBacklogSender.h"
#include "ThreadHooks.h"

namespace plat {
namespace {

// What one recv may bring in at most while the input buffer is of its
// usual size: many small packets at once, far below the size where the
// allocator would map memory of its own for it.
constexpr size_t kInputChunk = 64 * 1024;

// What one drain of a backlog hands the socket at most per call.
constexpr int kPartsPerSend = 64;

// A busy client's kept packets are looked at (one call to learn what its
// side acknowledged) after this many payload bytes.
constexpr size_t kRetireEvery = 32u << 10;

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
  if (waitLimitMs == kReadLimit) waitLimitMs = FReadLimitMs;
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
  // What the socket holds is counted where it lies: a peer that floods
  // makes no buffer of ours grow.
  int ready = 0;
  if (!Connected() || FDeferredErr != 0 || ::ioctl(FFd, FIONREAD, &ready) != 0 || ready < 0)
    ready = 0;
  return Buffered() + static_cast<size_t>(ready);
}

void TIdTCPConnection::DiscardInput(size_t n) {
  const size_t buffered = std::min(n, Buffered());
  FInPos += buffered;
  n -= buffered;
  if (n == 0) return;
  // The rest is in the socket: read through the input buffer's room and
  // dropped.
  if (!FIn) Reserve(kInputChunk);
  FInPos = FInEnd = 0;
  while (n > 0) {
    const ssize_t r = ::recv(FFd, FIn.get(), std::min(n, FInSize), MSG_DONTWAIT);
    if (r > 0) {
      n -= static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // a failure or the peer's close shows up at the next read
    }
  }
}

void TIdTCPConnection::HoldInput(int64_t delta) {
  if (!FSender || delta == 0) return;  // a link of our own: not a client's memory
  const int64_t before = FInputHeld.fetch_add(delta, std::memory_order_relaxed);
  // Known to the sender before it counts, so that a look past the budget
  // that it causes finds it.
  if (before == 0 && delta > 0)
    if (std::shared_ptr<TIdTCPConnection> self = FSelf.lock()) FSender->Reading(std::move(self));
  if (delta > 0)
    TClientMemory::Instance().Add(delta);
  else
    TClientMemory::Instance().Sub(-delta);
  if (before + delta == 0 && delta < 0) FSender->DoneReading(this);
}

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

TIdBacklog& TIdTCPConnection::Backlog() {
  if (!FBacklog) {
    FBacklog = std::make_unique<TIdBacklog>();
    FProgressMs = TheClock().MonotonicMs();
    FSeenDelivered = UINT64_MAX;  // learnt at the sender's first look
  }
  return *FBacklog;
}

bool TIdTCPConnection::OutputLocked(const TOutPacket& packet, TCutRecord& cut, bool& arm) {
  struct Done {  // the held-back bytes are in the output, or gone, whatever happens
    TIdTCPConnection& C;
    ~Done() {
      C.FPending.clear();
      C.FHasPending.store(false, std::memory_order_release);
    }
  } done{*this};
  arm = false;
  if (!Connected()) throw EIdNotConnected();
  const TOutPacket held = TOutPacket::Bytes(FPending.data(), FPending.size());
  const size_t total = held.Size() + packet.Size();
  if (total == 0) return false;
  if (FBacklog && FBacklog->Unsent() > 0) {
    // Behind what waits already, whole; a peer that lets it grow past the
    // bound is cut (once what it has acknowledged is let go of).
    const size_t cost = FBacklog->CostOf(held, held.Size()) + FBacklog->CostOf(packet, packet.Size());
    if (FBacklog->Holding() + cost > kBacklogLimit) FBacklog->Retire(Delivered());
    if (FBacklog->Holding() + cost > kBacklogLimit) {
      cut = CutLocked(TCut::Full);
      throw EIdBacklogFull();
    }
    FWritten += held.Size();
    if (held.Size() > 0) FBacklog->Add(held, FWritten, 0);
    FWritten += packet.Size();
    FBacklog->Add(packet, FWritten, 0);
    if (packet.Rule && packet.Rule->Coalesces()) {
      FOnce = packet.Rule;
      FOnceEnd = FWritten;
    }
    return false;
  }
  iovec parts[4];  // the held-back bytes and the packet's spans
  int count = 0;
  if (held.Size() > 0) parts[count++] = {FPending.data(), FPending.size()};
  for (int i = 0; i < packet.Count; ++i)
    if (packet.Spans[i].Size > 0)
      parts[count++] = {const_cast<uint8_t*>(packet.Spans[i].Data), packet.Spans[i].Size};
  int err = 0;
  const ssize_t w = SendNoWait(FFd, parts, count, err);
  if (w < 0) {
    cut = CutLocked(TCut::Failed);
    throw EIdSocketError(err);
  }
  const auto taken = static_cast<size_t>(w);
  FSent.fetch_add(taken, std::memory_order_acq_rel);
  const size_t heldTaken = std::min(taken, held.Size());
  FWritten += held.Size();
  if (heldTaken < held.Size()) Backlog().Add(held, FWritten, heldTaken);
  FWritten += packet.Size();
  if (packet.Rule && packet.Rule->Coalesces()) {
    FOnce = packet.Rule;
    FOnceEnd = FWritten;
  }
  if ((packet.Rule && !packet.Rule->Coalesces()) || taken < total) {
    Backlog().Add(packet, FWritten, taken - heldTaken);
    FKeptSinceLook += packet.Payload.Size;
  }
  if (!FBacklog) return false;
  arm = taken < total;
  if (FKeptSinceLook >= kRetireEvery) {
    // A busy client's kept packets are let go of on the way, now and then
    // (the backlog itself, and its block, stay for the next ones).
    FKeptSinceLook = 0;
    FBacklog->Retire(Delivered());
  }
  if (!arm && FHeld.load(std::memory_order_relaxed)) return false;
  FHeld.store(true, std::memory_order_relaxed);
  return true;
}

TIdTCPConnection::TCutRecord TIdTCPConnection::CutLocked(TCut why) {
  TCutRecord cut;
  cut.Made = true;
  cut.Why = why;
  FConnected.store(false, std::memory_order_release);
  if (FBacklog) {
    cut.Held = FBacklog->Holding();
    cut.Waiting = why == TCut::Budget ? cut.Held : FBacklog->Unsent();
    FBacklog->DropUnsent();
    cut.Backlog = std::move(FBacklog);
  }
  if (FOnce && Delivered() < FOnceEnd) {
    cut.Once = FOnce;
    cut.OnceEnd = FOnceEnd;
  }
  FOnce = nullptr;
  FPending.clear();
  FHasPending.store(false, std::memory_order_release);
  FClosing = false;
  FHeld.store(false, std::memory_order_relaxed);
  FEnded.store(true, std::memory_order_release);
  ::shutdown(FFd, SHUT_RD);  // the reading thread's wait ends now
  if (cut.Keeps()) Freeze();
  return cut;
}

void TIdTCPConnection::Freeze() { StopSending(FFd); }

TTcpState TIdTCPConnection::SendState() const { return ReadTcpState(FFd); }

void TIdTCPConnection::ShutBoth() { ::shutdown(FFd, SHUT_RDWR); }

void TIdTCPConnection::FinishCut(TCutRecord&& cut) {
  if (!cut.Made) return;
  if (!cut.Keeps()) {
    // Nothing kept for the client: what the socket holds still goes, then
    // the end.
    ::shutdown(FFd, SHUT_RDWR);
    return;
  }
  if (std::shared_ptr<TIdTCPConnection> self = FSelf.lock())
    FSender->Finish(std::move(self), std::move(cut));
  else
    Abort();
}

void TIdTCPConnection::Abort() {
  // Disconnecting a TCP socket resets it and purges what it holds, and
  // leaves the descriptor open for whoever still holds the connection.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::connect(FFd, &unspecified, sizeof unspecified);
}

uint64_t TIdTCPConnection::Write(const TOutPacket& packet) {
  TCutRecord cut;
  std::exception_ptr failure;
  bool tell = false, arm = false;
  uint64_t end = 0;
  {
    std::lock_guard<std::mutex> g(FWriteLock);
    try {
      tell = OutputLocked(packet, cut, arm);
    } catch (...) {
      failure = std::current_exception();
    }
    end = FWritten;
  }
  FinishCut(std::move(cut));
  if (failure) std::rethrow_exception(failure);
  if (tell)
    if (std::shared_ptr<TIdTCPConnection> self = FSelf.lock()) FSender->Hold(std::move(self), arm);
  return end;
}

uint64_t TIdTCPConnection::WriteBuffer(const void* buf, size_t n) {
  if (FSender) return Write(TOutPacket::Bytes(buf, n));
  std::lock_guard<std::mutex> g(FWriteLock);
  SendLocked(buf, n);
  return 0;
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

bool TIdTCPConnection::Drain(TCutRecord& cut) {
  std::lock_guard<std::mutex> g(FWriteLock);
  while (FBacklog && FBacklog->Unsent() > 0) {
    iovec parts[kPartsPerSend];
    size_t wanted = 0;
    const int count = FBacklog->Gather(parts, kPartsPerSend, wanted);
    int err = 0;
    const ssize_t w = SendNoWait(FFd, parts, count, err);
    if (w < 0) {
      cut = CutLocked(TCut::Failed);
      return false;
    }
    if (w == 0) return true;
    FSent.fetch_add(static_cast<uint64_t>(w), std::memory_order_acq_rel);
    // Room in the socket means its client took bytes: what it took is let
    // go of.
    FProgressMs = TheClock().MonotonicMs();
    FBacklog->Consume(static_cast<size_t>(w));
    FBacklog->Retire(Delivered());
    if (static_cast<size_t>(w) < wanted) return true;  // the socket is full
  }
  return false;
}

uint64_t TIdTCPConnection::Delivered() const {
  const uint64_t sent = FSent.load(std::memory_order_acquire);
  int queued = 0;  // sent, and not yet acknowledged by the peer
  if (::ioctl(FFd, SIOCOUTQ, &queued) != 0 || queued < 0) return sent;
  return sent - std::min<uint64_t>(sent, static_cast<uint64_t>(queued));
}

TIdTCPConnection::TLook TIdTCPConnection::Look(int64_t nowMs, int64_t stallMs, TCutRecord& cut) {
  std::lock_guard<std::mutex> g(FWriteLock);
  bool unacknowledged = false;
  if (FBacklog || FClosing) {
    const uint64_t delivered = Delivered();
    unacknowledged = delivered < FSent.load(std::memory_order_acquire);
    if (delivered != FSeenDelivered) {
      FSeenDelivered = delivered;
      FProgressMs = nowMs;
    }
    if (FBacklog) {
      FBacklog->Retire(delivered);
      FKeptSinceLook = 0;
      if (FBacklog->Empty()) FBacklog.reset();
    }
  }
  if ((!FBacklog && !(FClosing && unacknowledged)) || FEnded.load()) {
    if (FClosing) {
      // An orderly close whose output all arrived. A client still sending
      // after its end is reset (nothing of ours is lost by now): its bytes
      // would fill our window and hold its writes until the kernel gives
      // up on the link.
      FClosing = false;
      FEnded.store(true, std::memory_order_release);
      int unread = 0;
      if (::ioctl(FFd, FIONREAD, &unread) == 0 && unread > 0)
        Abort();
      else
        ::shutdown(FFd, SHUT_RDWR);
    }
    FHeld.store(false, std::memory_order_relaxed);
    return TLook::Done;
  }
  if (nowMs - FProgressMs >= stallMs) {
    cut = CutLocked(TCut::Stalled);
    return TLook::Done;
  }
  if (Reset()) {
    // The client's side is gone (it reset the link): what is kept for it
    // never arrives.
    cut = CutLocked(TCut::Failed);
    return TLook::Done;
  }
  return TLook::Held;
}

bool TIdTCPConnection::Unacknowledged() const {
  int queued = 0;
  return ::ioctl(FFd, SIOCOUTQ, &queued) == 0 && queued > 0;
}

bool TIdTCPConnection::Reset() const {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(FFd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE;
}

TIdTCPConnection::TCutRecord TIdTCPConnection::CutFor(TCut why) {
  std::lock_guard<std::mutex> g(FWriteLock);
  if (FEnded.load()) return {};
  return CutLocked(why);
}

size_t TIdTCPConnection::Describe(std::vector<std::pair<const void*, size_t>>& shares) const {
  std::lock_guard<std::mutex> g(FWriteLock);
  size_t own = InputHeld();
  if (FBacklog) {
    own += FBacklog->OwnCost();
    FBacklog->ForEachShare([&](const TSharedBytes& b) { shares.emplace_back(&b, b.Cost()); });
  }
  return own;
}

bool TIdTCPConnection::Waiting(uint64_t end) const {
  return !FEnded.load(std::memory_order_acquire) && FSent.load(std::memory_order_acquire) < end;
}

size_t TIdTCPConnection::BacklogBytes() const {
  std::lock_guard<std::mutex> g(FWriteLock);
  return FBacklog ? FBacklog->Unsent() : 0;
}

size_t TIdTCPConnection::Holding() const {
  std::lock_guard<std::mutex> g(FWriteLock);
  return (FBacklog ? FBacklog->Holding() : 0) + InputHeld();
}

void TIdTCPConnection::Disconnect(const TOutPacket& last) {
  if (!FSender) {
    try {
      FlushPending();
      for (int i = 0; i < last.Count; ++i) WriteBuffer(last.Spans[i].Data, last.Spans[i].Size);
    } catch (const EIdException&) {
      // Closing anyway.
    }
    DisconnectSocket();
    return;
  }
  TCutRecord cut;
  bool tell = false, arm = false;
  {
    std::lock_guard<std::mutex> g(FWriteLock);
    try {
      if (Connected()) tell = OutputLocked(last, cut, arm);
    } catch (const EIdException&) {
      // Closing anyway.
    }
    FConnected.store(false, std::memory_order_release);
    if (!FEnded.load()) {
      ::shutdown(FFd, SHUT_RD);  // the reading thread's wait ends now
      // Output the client has not acknowledged is waited for, as a backlog
      // is, before the end goes: a socket shut both ways resets its link
      // when the client's bytes still come, and a closed one when it has
      // input unread, and either throws away what was not acknowledged.
      if (FBacklog || Unacknowledged()) {
        FClosing = true;
        if (!FHeld.load(std::memory_order_relaxed)) {
          FHeld.store(true, std::memory_order_relaxed);
          FProgressMs = TheClock().MonotonicMs();
          FSeenDelivered = Delivered();
          tell = true;
        }
      } else {
        FEnded.store(true, std::memory_order_release);
        ::shutdown(FFd, SHUT_RDWR);
      }
    }
  }
  FinishCut(std::move(cut));
  if (tell)
    if (std::shared_ptr<TIdTCPConnection> self = FSelf.lock()) FSender->Hold(std::move(self), arm);
}

void TIdTCPConnection::DisconnectSocket() {
  FConnected.store(false, std::memory_order_release);
  if (!FSender) {
    ::shutdown(FFd, SHUT_RDWR);
    return;
  }
  TCutRecord cut;
  {
    std::lock_guard<std::mutex> g(FWriteLock);
    if (!FEnded.load())
      cut = CutLocked(TCut::Closed);
    else
      ::shutdown(FFd, SHUT_RDWR);
  }
  FinishCut(std::move(cut));
}

}  // namespace plat
