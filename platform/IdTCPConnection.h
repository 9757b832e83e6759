// One TCP connection: exact-length reads from a per-connection input buffer
// (one recv fills it for many small reads), whole-packet writes that never
// interleave, and closing.
//
// Threads: one thread reads (the connection's own thread); any number of
// threads write; any thread may test Connected or close the socket. The file
// descriptor stays open until the object is destroyed, so a thread that
// still holds the connection never reaches a reused descriptor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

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

class TIdTCPConnection {
 public:
  // Takes over fd (made non-blocking here).
  explicit TIdTCPConnection(int fd);
  ~TIdTCPConnection();
  TIdTCPConnection(const TIdTCPConnection&) = delete;
  TIdTCPConnection& operator=(const TIdTCPConnection&) = delete;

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

  // Writes all n bytes as one unit: writes from several threads never
  // interleave. Bytes held back by WriteLater go out first, in the same
  // send. Raises on failure (and marks the connection closed).
  void WriteBuffer(const void* buf, size_t n);
  // Holds n bytes back to go out with the next write on this connection, or
  // before the reading thread next waits for input, whichever comes first:
  // replies to a client that has its next request waiting travel together.
  // Reading thread only.
  void WriteLater(const void* buf, size_t n);
  // Sends what WriteLater held back. Raises as WriteBuffer. Reading thread.
  void FlushPending();
  // Writes as much of the parts, in order, as the socket takes at once,
  // never waiting; returns how many bytes went out (err set, and the
  // connection counting as closed, when it failed). Any thread.
  size_t WriteAvailable(const struct iovec* parts, int count, int& err);
  // Writes the parts in order as one unit (the array is used up); returns
  // the bytes that went out, all of them unless err (an error number) is
  // set, and the connection then counts as closed. Any thread.
  size_t WriteGather(struct iovec* parts, int count, int& err);
  // Writes all n bytes only when no other write is under way and the socket
  // takes them at once; never waits. False when they did not all go out; a
  // socket that took only part of them is closed, as its stream is out of
  // step. For threads that must not wait for a slow peer. Any thread.
  bool WriteNoWait(const void* buf, size_t n);

  // Closes the socket at once (both directions); blocked reads and writes on
  // it fail. Any thread.
  void DisconnectSocket();
  // The orderly close: what WriteLater held back goes out first (best
  // effort), then as DisconnectSocket. The reading thread.
  void Disconnect();

  // The peer's IPv4 address in dotted decimal ("" when unknown).
  const std::string& PeerIP() const { return FPeerIP; }

 private:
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
  // Sends the held-back bytes, then buf; FWriteLock held.
  void SendLocked(const void* buf, size_t n);
  size_t Buffered() const { return FInEnd - FInPos; }

  int FFd;
  std::atomic<bool> FConnected{true};
  std::string FPeerIP;
  std::mutex FWriteLock;
  std::vector<uint8_t> FPending;  // FWriteLock
  // Reading thread only. Held only while input is at hand (see BeforeWait).
  std::unique_ptr<uint8_t[]> FIn;
  size_t FInSize = 0;
  size_t FInPos = 0;
  size_t FInEnd = 0;
  bool FPeerClosed = false;
  int FDeferredErr = 0;  // a failure PullNoWait met, for the next read to raise
};

}  // namespace plat
