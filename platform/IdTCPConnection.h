// One TCP connection: exact-length reads from a per-connection input buffer
// (one recv fills it for many small reads), whole-packet writes that never
// interleave, and closing.
//
// A connection with a backlog sender (UseBacklog: every client connection)
// never makes a writer wait for its peer: what the socket does not take at
// once waits in the connection's own backlog, whole packets in order behind
// whatever waits already, and the sender sends it on as the socket drains.
// The backlog has a bound, and a peer that stops taking bytes is cut (see
// TIdBacklogSender). A connection without one (a link of our own) writes by
// waiting for its socket.
//
// Threads: one thread reads (the connection's own thread); any number of
// threads write; any thread may test Connected or close the socket. The
// write lock is held only for sends that never wait (on a connection with a
// backlog sender), and reading and closing take it for no longer than that.
// The file descriptor stays open until the object is destroyed, so a thread
// that still holds the connection never reaches a reused descriptor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "FunctionRef.h"

struct iovec;

namespace plat {

class EIdException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A read whose wait limit ran out.
class EIdReadTimeout : public EIdException {
 public:
  EIdReadTimeout() : EIdException("Read Timeout") {}
};
// The peer closed the connection.
class EIdConnClosedGracefully : public EIdException {
 public:
  EIdConnClosedGracefully() : EIdException("Connection Closed Gracefully.") {}
};
// A failed socket call, with its error number.
class EIdSocketError : public EIdException {
 public:
  explicit EIdSocketError(int err);
  int LastError() const { return FErr; }

 private:
  int FErr;
};
// Reading or writing a connection that has been closed on this side.
class EIdNotConnected : public EIdException {
 public:
  EIdNotConnected() : EIdException("Not Connected") {}
};
// A write that would have taken the backlog past its bound: the connection
// has been cut.
class EIdBacklogFull : public EIdException {
 public:
  EIdBacklogFull() : EIdException("Send Backlog Full") {}
};

class TIdBacklogSender;

class TIdTCPConnection {
 public:
  // What becomes of a packet whose connection ends before it went out whole
  // (cut, or failed while the packet waited in the backlog): called once,
  // with the whole packet, on the thread that ends the connection, with no
  // lock of the connection held. Never called when the program ends.
  using TLost = std::function<void(const uint8_t* packet, size_t size)>;
  // Makes a packet's TLost; called only when the packet has to wait.
  using TMakeLost = TFunctionRef<TLost()>;
  // Why the backlog sender cut a connection.
  enum class TCut : uint8_t { Stalled, Full };

  // What the backlog may hold. A packet is always taken while nothing
  // waits (the largest packet either side sends is 16 MiB); beyond that a
  // write that would pass the bound cuts the connection.
  static constexpr size_t kBacklogLimit = 32u << 20;

  // Takes over fd (made non-blocking here).
  explicit TIdTCPConnection(int fd);
  // Never runs the lost-packet calls of what still waits.
  ~TIdTCPConnection();
  TIdTCPConnection(const TIdTCPConnection&) = delete;
  TIdTCPConnection& operator=(const TIdTCPConnection&) = delete;

  // Gives the connection a backlog and its sender. self is the connection
  // as its holders hold it (the sender keeps it while bytes wait); owner is
  // what Owner() reports. Once, before any write.
  void UseBacklog(TIdBacklogSender* sender, std::weak_ptr<TIdTCPConnection> self, void* owner);
  void* Owner() const { return FOwner; }

  // False once either side closed or an I/O call failed. Any thread.
  bool Connected() const { return FConnected.load(std::memory_order_acquire); }

  // Reads exactly n bytes. waitLimitMs < 0 waits without limit; otherwise
  // each wait for further bytes is limited and raises EIdReadTimeout.
  // Raises EIdConnClosedGracefully when the peer closed, EIdSocketError on
  // failure. Reading thread only.
  void ReadBuffer(void* buf, size_t n, int64_t waitLimitMs = -1);
  // Bytes that have arrived and not been read: what the input buffer holds
  // plus what the socket has ready now. Reading thread only.
  size_t InputBufferSize();
  // Discards the first n of those bytes. Reading thread only.
  void DiscardInput(size_t n);
  // Pulls what the socket holds now into the room the input buffer has,
  // without waiting (the buffer never grows here); true when bytes came. A
  // failure is raised by the next read. Reading thread only.
  bool PullNoWait();
  // The next n bytes of input, taken, when the input buffer holds them
  // already; nullptr (and nothing taken) otherwise. They stay where they are
  // until the next read, pull or wait on this connection. Reading thread.
  const uint8_t* TakeInput(size_t n);
  // The next n bytes of input when the input buffer holds them already,
  // without taking them; nullptr otherwise. Reading thread only.
  const uint8_t* PeekInput(size_t n) const;

  // Writes all n bytes as one packet: the packets of several writers never
  // interleave, and bytes held back by WriteLater go out first. With a
  // backlog sender it never waits: what the socket does not take at once
  // waits in the backlog (lost, when given, says what becomes of the packet
  // should the connection end first). Returns where the packet ends in the
  // connection's output (see Waiting). Raises EIdNotConnected on a closed
  // connection, EIdSocketError on failure, EIdBacklogFull when the packet
  // would pass the backlog's bound (the connection is then cut). Any thread.
  uint64_t WriteBuffer(const void* buf, size_t n, TMakeLost lost = {});
  // Holds n bytes back to go out with the next write on this connection, or
  // before the reading thread next waits for input, whichever comes first:
  // replies to a client that has its next request waiting travel together.
  // Reading thread only.
  void WriteLater(const void* buf, size_t n);
  // Sends what WriteLater held back (nothing to do costs no lock). Raises
  // as WriteBuffer. Reading thread, or a thread about to close.
  void FlushPending();
  // Writes as much of the parts, in order, as the socket takes at once,
  // never waiting; returns how many bytes went out (err set, and the
  // connection counting as closed, when it failed). A link of our own.
  size_t WriteAvailable(const struct iovec* parts, int count, int& err);
  // Writes the parts in order as one unit (the array is used up); returns
  // the bytes that went out, all of them unless err (an error number) is
  // set, and the connection then counts as closed. A link of our own.
  size_t WriteGather(struct iovec* parts, int count, int& err);

  // The bytes of the output that went out so far. Any thread.
  uint64_t SentCount() const { return FSent.load(std::memory_order_acquire); }
  // The bytes of the output the peer has taken so far (its side of the
  // link acknowledged them): this moves while a peer reads, however slowly,
  // even when the socket's own buffer is too full for another send. Any
  // thread.
  uint64_t Delivered() const;
  // True while the packet that ends at end (WriteBuffer's result) has bytes
  // waiting and the connection has not ended. Any thread.
  bool Waiting(uint64_t end) const;
  // The bytes waiting in the backlog now. Any thread.
  size_t BacklogBytes() const;
  // How long the peer has taken no byte while bytes wait in the backlog (0
  // when none wait, or when it took some since the last look). Any thread.
  int64_t TakenNothingFor(int64_t nowMs);
  // Marks the packet that ends at end as watched by someone who will cut
  // the connection should it stop taking bytes; the backlog sender then
  // leaves the connection to them while that packet waits. Unwatch ends it
  // (if the mark is still that packet's). Any thread.
  void Watch(uint64_t end);
  void Unwatch(uint64_t end);

  // Closes the socket at once (both directions); blocked reads and writes
  // fail, and what waits in the backlog is lost. Any thread.
  void DisconnectSocket();
  // The orderly close: reading ends at once and the connection counts as
  // closed; what WriteLater held back and what waits in the backlog still
  // go out, and the socket is shut once they have (or when the backlog
  // sender cuts it). Never waits. Any thread.
  void Disconnect();

  // The peer's IPv4 address in dotted decimal ("" when unknown).
  const std::string& PeerIP() const { return FPeerIP; }

 private:
  friend class TIdBacklogSender;
  struct TOutPacket {
    std::vector<uint8_t> Bytes;
    size_t Sent = 0;  // of Bytes
    TLost Lost;
  };
  using TLostPackets = std::vector<TOutPacket>;
  // The bytes of packets that have not gone out yet.
  template <class TPackets>
  static size_t Unsent(const TPackets& packets) {
    size_t unsent = 0;
    for (const TOutPacket& p : packets) unsent += p.Bytes.size() - p.Sent;
    return unsent;
  }
  struct TBacklog {
    std::deque<TOutPacket> Packets;
    size_t Bytes = 0;  // the sizes of the packets held
  };
  enum class TDrain : uint8_t { Empty, Waiting, Ended };

  // Backlog sender: sends what the socket takes now.
  TDrain Drain();
  // Backlog sender: cuts the connection when its backlog has taken no byte
  // for limitMs, unless a watched packet waits; the bytes that waited, or 0.
  size_t CutIfStalled(int64_t nowMs, int64_t limitMs);
  // TakenNothingFor; FWriteLock held.
  int64_t TakenNothingForLocked(int64_t nowMs);
  // Backlog sender: when the stall rule next applies (nowMs + limitMs when
  // it does not apply now).
  int64_t StallDeadline(int64_t nowMs, int64_t limitMs) const;

  // Pulls what the socket holds without waiting; true when bytes came.
  bool FillNoWait();
  // Raises the failure PullNoWait met, if any.
  void RaiseDeferred();
  // Moves the buffered bytes to the start of the input buffer.
  void Compact();
  // One recv into the input buffer's room: true when bytes came; at the
  // peer's close FPeerClosed is set; err is the error number of a failure
  // (0 when there is none, or nothing has arrived).
  bool RecvMore(int& err);
  // Waits (limit as in ReadBuffer) and pulls at least one byte.
  void FillWait(int64_t waitLimitMs);
  // Reads n bytes straight into out (input buffer empty).
  void ReadDirect(uint8_t* out, size_t n, int64_t waitLimitMs);
  // What the reading thread does before it waits for input.
  void BeforeWait();
  // Moves the buffered bytes into a buffer of room bytes.
  void Reserve(size_t room);
  // Sends the held-back bytes, then buf, waiting for the socket; FWriteLock
  // held. A link of our own.
  void SendLocked(const void* buf, size_t n);
  // Puts the held-back bytes, then buf, into the output without waiting:
  // sent at once as far as the socket takes them, the rest into the
  // backlog. True when the backlog began here (the sender is to be told).
  // FWriteLock held; raises as WriteBuffer (a cut connection's backlog
  // into cut first).
  bool OutputLocked(const void* buf, size_t n, TMakeLost lost, TLostPackets& cut);
  // Ends the write side: the backlog goes into lost, the socket is shut.
  // FWriteLock held.
  void CutLocked(TLostPackets& lost);
  // Runs the lost-packet calls; no lock held.
  static void RunLost(TLostPackets& lost);
  // Tells the sender the backlog began.
  void Arm();
  size_t Buffered() const { return FInEnd - FInPos; }

  int FFd;
  std::atomic<bool> FConnected{true};
  std::string FPeerIP;
  mutable std::mutex FWriteLock;
  std::vector<uint8_t> FPending;  // FWriteLock
  std::atomic<bool> FHasPending{false};
  // The output side (see UseBacklog).
  TIdBacklogSender* FSender = nullptr;
  std::weak_ptr<TIdTCPConnection> FSelf;
  void* FOwner = nullptr;
  std::unique_ptr<TBacklog> FBacklog;  // FWriteLock; only while bytes wait
  bool FShutWhenDrained = false;        // FWriteLock: an orderly close waits for the backlog
  std::atomic<bool> FEnded{false};      // the write side is done
  std::atomic<bool> FArmed{false};      // written under FWriteLock: the sender watches
  uint64_t FWritten = 0;                // FWriteLock: output bytes so far
  std::atomic<uint64_t> FSent{0};
  std::atomic<int64_t> FProgressMs{0};  // when the backlog began or last took bytes
  uint64_t FSeenDelivered = 0;          // FWriteLock: Delivered at the last stall look
  std::atomic<uint64_t> FWatchedUntil{0};
  // Reading thread only. Held only while input is at hand (see BeforeWait).
  std::unique_ptr<uint8_t[]> FIn;
  size_t FInSize = 0;
  size_t FInPos = 0;
  size_t FInEnd = 0;
  bool FPeerClosed = false;
  int FDeferredErr = 0;  // a failure PullNoWait met, for the next read to raise
};

}  // namespace plat
