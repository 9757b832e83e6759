// One TCP connection: exact-length reads from a per-connection input buffer
// (one recv fills it for many small reads), whole-packet writes that never
// interleave, and closing.
//
// A connection with a backlog sender (UseBacklog: every client connection)
// never makes a writer wait for its peer: what the socket does not take at
// once waits in the connection's backlog (TIdBacklog), whole packets in
// order behind whatever waits already, and the sender sends it on as the
// socket drains. A packet whose loss has a rule is kept until the client's
// side has acknowledged its last byte: a cut hands every packet not
// acknowledged (waiting, or in the socket's own buffer) to its rule, and
// then resets the connection, so that each packet reaches its client whole
// or goes through its rule, never neither and never both. The backlog has a
// bound, and a peer that stops taking bytes is cut (see TIdBacklogSender).
// A connection without a sender (a link of our own) writes by waiting for
// its socket.
//
// A cut decides from the connection's own TCP state: once it is decided the
// kernel sends nothing more (its pacing is brought to a standstill), and the
// packets are judged once what it had sent is acknowledged, or a few of the
// link's retransmission time-outs have passed: a packet whose arrival cannot
// be known by then goes back (a possible duplicate rather than a loss).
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

#include "IdBacklog.h"
#include "TcpState.h"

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
  // Why a connection's output ended before its time: its client took no
  // byte for too long, its backlog would have passed its bound, the memory
  // held for all clients passed its budget and it held the most, it was
  // closed at once (DisconnectSocket), or a send failed.
  enum class TCut : uint8_t { Stalled, Full, Budget, Closed, Failed };

  // What the backlog may hold (TIdBacklog::Holding): two of the largest
  // packets either side sends (16 MiB), with what keeping them costs. A
  // packet is always taken while nothing waits; beyond that a write that
  // would pass the bound cuts the connection.
  static constexpr size_t kBacklogLimit = (32u << 20) + (64u << 10);
  // The kernel's send buffer of a client connection (what SO_SNDBUF asks;
  // the kernel doubles it): the rest waits in the backlog, where the bound,
  // the budget and the watchdog see it.
  static constexpr int kSendBuffer = 256 << 10;

  // Takes over fd (made non-blocking here).
  explicit TIdTCPConnection(int fd);
  // Never runs the rules of what it still keeps.
  ~TIdTCPConnection();
  TIdTCPConnection(const TIdTCPConnection&) = delete;
  TIdTCPConnection& operator=(const TIdTCPConnection&) = delete;

  // Gives the connection a backlog and its sender. self is the connection
  // as its holders hold it (the sender keeps it while it holds anything);
  // owner is what Owner() reports and lost-packet rules are given. Once,
  // before any write.
  void UseBacklog(TIdBacklogSender* sender, std::weak_ptr<TIdTCPConnection> self, void* owner);
  void* Owner() const { return FOwner; }

  // False once either side closed or an I/O call failed. Any thread.
  bool Connected() const { return FConnected.load(std::memory_order_acquire); }

  // Reads exactly n bytes. waitLimitMs < 0 waits without limit; otherwise
  // each wait for further bytes is limited and raises EIdReadTimeout; by
  // default the connection's read limit applies (SetReadLimit). Raises
  // EIdConnClosedGracefully when the peer closed, EIdSocketError on failure.
  // Reading thread only.
  static constexpr int64_t kReadLimit = -2;
  void ReadBuffer(void* buf, size_t n, int64_t waitLimitMs = kReadLimit);
  // The limit of each wait for further bytes of a read that names none
  // (< 0: none, the default). Before the first read.
  void SetReadLimit(int64_t ms) { FReadLimitMs = ms; }
  // Bytes that have arrived and not been read: what the input buffer holds
  // plus what the socket has ready now. Reading thread only.
  size_t InputBufferSize();
  // Discards the first n of those bytes (taking no memory for them).
  // Reading thread only.
  void DiscardInput(size_t n);
  // The reading thread holds delta more (or less) bytes of a packet on its
  // way in: they count in the client memory and in what cutting this
  // connection gives back, until it lets go of them. Reading thread only.
  void HoldInput(int64_t delta);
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

  // Writes one packet (a connection with a backlog sender only): the
  // packets of several writers never interleave, and bytes held back by
  // WriteLater go out first. Never waits: what the socket does not take at
  // once waits in the backlog. Returns where the packet ends in the
  // connection's output (see Waiting). Raises EIdNotConnected on a closed
  // connection, EIdSocketError on failure, EIdBacklogFull when the packet
  // would pass the backlog's bound (the connection is then cut); a packet
  // that raised was not taken, its rule is not called. Any thread.
  uint64_t Write(const TOutPacket& packet);
  // Writes n bytes as one packet with no rule for its loss: Write, or on a
  // link of our own a send that waits for the socket. Any thread.
  uint64_t WriteBuffer(const void* buf, size_t n);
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

  // The bytes of the output handed to the socket so far. Any thread.
  uint64_t SentCount() const { return FSent.load(std::memory_order_acquire); }
  // The bytes of the output the peer has taken so far (its side of the
  // link acknowledged them): this moves while a peer reads, however slowly,
  // even when the socket's own buffer is too full for another send. Any
  // thread.
  uint64_t Delivered() const;
  // True while the packet that ends at end (Write's result) has bytes
  // waiting in the backlog and the connection has not ended. Any thread.
  bool Waiting(uint64_t end) const;
  // The bytes waiting in the backlog now. Any thread.
  size_t BacklogBytes() const;
  // All that the backlog holds for the client, at its real cost, and the
  // input its reading thread holds. Any thread.
  size_t Holding() const;
  // The input its reading thread holds now. Any thread.
  size_t InputHeld() const { return static_cast<size_t>(FInputHeld.load(std::memory_order_relaxed)); }

  // Closes the socket at once (both directions): blocked reads fail, what
  // waits in the backlog is dropped, and every packet kept and not
  // acknowledged goes to its rule (on the backlog sender's thread). Any
  // thread.
  void DisconnectSocket();
  // The orderly close: reading ends at once and the connection counts as
  // closed; what WriteLater held back and what waits in the backlog still
  // go out, and the socket is shut once its client has acknowledged all of
  // it (or when the backlog sender cuts it). Never waits. Any thread.
  // last, when given, is written in the same step, so that no other
  // writer's packet can follow it; it raises nothing (one that cannot be
  // written is dropped).
  void Disconnect(const TOutPacket& last = TOutPacket{});

  // The peer's IPv4 address in dotted decimal ("" when unknown).
  const std::string& PeerIP() const { return FPeerIP; }

 private:
  friend class TIdBacklogSender;
  // A cut's remains, for the backlog sender to finish outside every lock.
  struct TCutRecord {
    std::unique_ptr<TIdBacklog> Backlog;
    TCut Why = TCut::Closed;
    size_t Waiting = 0;  // the bytes that waited (Holding, for a cut for the budget)
    size_t Held = 0;     // all the backlog held at the cut
    // The coalescing rule of packets that may still be lost, and where the
    // last of them ends.
    const TLostRule* Once = nullptr;
    uint64_t OnceEnd = 0;
    bool Made = false;
    // Packets are kept that the client may not have: they are judged once
    // the link has settled (Settled), and the link is then reset.
    bool Keeps() const { return Backlog || Once; }
  };
  // What the sender is to do with a connection after a look.
  enum class TLook : uint8_t { Done, Held };

  // Backlog sender: sends what the socket takes now; true while bytes
  // still wait (the socket is full).
  bool Drain(TCutRecord& cut);
  // Backlog sender: lets go of what the client acknowledged, shuts an
  // orderly close whose output all arrived, and cuts the connection when its
  // client took no byte for stallMs while anything waits or is kept.
  TLook Look(int64_t nowMs, int64_t stallMs, TCutRecord& cut);
  // Backlog sender: cuts the connection (why, Waiting: what it held).
  TCutRecord CutFor(TCut why);
  // Backlog sender, choosing cuts for the budget: what cutting the
  // connection gives back of its own (its backlog's own memory and the input
  // its reading thread holds); each shared packet its backlog holds goes
  // into shares, with its cost (the address only tells packets apart).
  size_t Describe(std::vector<std::pair<const void*, size_t>>& shares) const;
  // The link was reset: its client's side is gone.
  bool Reset() const;
  // True while bytes handed to the socket wait for the client's
  // acknowledgement.
  bool Unacknowledged() const;
  // At a cut that keeps packets: the kernel is to send nothing more, so that
  // what arrived can only be what it had sent already.
  void Freeze();
  // Backlog sender, finishing a cut: the link's sending state.
  TTcpState SendState() const;
  // Backlog sender, finishing a cut: resets the connection (the descriptor
  // stays open until the object goes).
  void Abort();
  // Backlog sender, finishing a cut with nothing kept: what the socket
  // holds still goes, then the end.
  void ShutBoth();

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
  // Puts the held-back bytes, then the packet, into the output without
  // waiting: sent at once as far as the socket takes them, the rest into
  // the backlog; kept when it has a rule. FWriteLock held; raises as Write
  // (a cut's remains into cut first). True when the sender is to be told.
  // arm: bytes wait now that did not before.
  bool OutputLocked(const TOutPacket& packet, TCutRecord& cut, bool& arm);
  // Ends the output: what waits is dropped, the backlog goes into the cut's
  // remains, reading ends. FWriteLock held.
  TCutRecord CutLocked(TCut why);
  // Hands a cut's remains to the sender; no lock held.
  void FinishCut(TCutRecord&& cut);
  // The backlog, made when first needed; FWriteLock held.
  TIdBacklog& Backlog();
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
  std::unique_ptr<TIdBacklog> FBacklog;  // FWriteLock; while anything waits or is kept
  bool FClosing = false;       // FWriteLock: an orderly close waits for its output
  size_t FKeptSinceLook = 0;   // FWriteLock: payload bytes kept since the last retirement
  // FWriteLock: the last packet with a coalescing rule, kept as one mark.
  const TLostRule* FOnce = nullptr;
  uint64_t FOnceEnd = 0;
  std::atomic<bool> FEnded{false};  // the write side is done
  std::atomic<bool> FHeld{false};   // written under FWriteLock: the sender holds it
  uint64_t FWritten = 0;            // FWriteLock: output bytes so far
  std::atomic<uint64_t> FSent{0};
  int64_t FProgressMs = 0;          // FWriteLock: when the backlog began or its client last took bytes
  uint64_t FSeenDelivered = 0;      // FWriteLock: Delivered at the last look
  std::atomic<int64_t> FInputHeld{0};  // written by the reading thread
  int64_t FReadLimitMs = -1;
  // Reading thread only. Held only while input is at hand (see BeforeWait).
  std::unique_ptr<uint8_t[]> FIn;
  size_t FInSize = 0;
  size_t FInPos = 0;
  size_t FInEnd = 0;
  bool FPeerClosed = false;
  int FDeferredErr = 0;  // a failure PullNoWait met, for the next read to raise
};

}  // namespace plat
