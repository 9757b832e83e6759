// A stand-in for the gateway that relay servers keep one TCP link to: takes
// registrations, learns on which link each user logged in, and routes
// recipient packets of every kind, state changes, read receipts and the
// recipients a server hands back between the links the way the relay
// servers expect. Tests drive and inspect it; the gwsim program runs it on
// its own.
//
// One I/O thread does every socket operation (non-blocking, poll()), so a
// relay server that stops reading never blocks a test thread or the routing
// of the others. All public methods take one lock and may be called from any
// thread, except where noted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/Msg_SvrRecord.h"

struct THeadLayout;

namespace gwsim {

// Largest packet a link may announce; a larger Size closes the link.
constexpr uint32_t kMaxPacketSize = 16u << 20;

// One thing that happened on a link, for a trace of the traffic.
struct TTraffic {
  enum class TKind { Accepted, Received, Sent, Closed };
  TKind Kind;
  size_t Session;
  TBytes Packet;  // the whole packet for Received and Sent; empty otherwise
};
// Called on the I/O thread only, outside the lock, in the order things
// happened. Must not block: no waits and no CloseSession from it.
using TTrafficObserver = std::function<void(const TTraffic&)>;

// The head layout of a routed recipient command, or nullptr.
const THeadLayout* RouteLayout(uint32_t cmd);

class GatewaySim {
 public:
  // Listens on 127.0.0.1:port (0: the kernel picks) and starts the I/O
  // thread. Raises std::runtime_error when the port cannot be bound.
  explicit GatewaySim(int port = 0, TTrafficObserver observer = nullptr);
  // Closes every link and joins the I/O thread. No other call may run
  // concurrently with it.
  ~GatewaySim();
  GatewaySim(const GatewaySim&) = delete;
  GatewaySim& operator=(const GatewaySim&) = delete;

  // The port listened on. Any thread.
  int Port() const { return FPort; }
  // Whether a good registration is answered with ADMIN_SERVER_START (on at
  // first); applies to registrations that arrive afterwards. Any thread.
  void SetAutoStart(bool on);
  // Bytes a link may have waiting to go out before it is closed as a relay
  // server that does not read (64 MiB at first). Any thread.
  void SetMaxBacklog(size_t bytes);

  // True once n sessions have registered (those closed since included),
  // false when the limit passes first. Any thread.
  bool WaitForSessions(size_t n, std::chrono::milliseconds limit);
  // Sessions accepted so far, registered or not. Any thread.
  size_t SessionCount();
  // The registration packet of a session, empty when it has none (yet).
  // Any thread.
  TBytes Registration(size_t session);
  // The next packet with this Cmd from the session that no earlier wait for
  // the same Cmd on it returned, in arrival order; waits for it (and for the
  // session to exist) up to the limit. Nothing on time-out, or once the
  // session is closed and holds no such packet. Any thread.
  std::optional<TBytes> WaitForPacket(size_t session, uint32_t cmd,
                                      std::chrono::milliseconds limit);
  // Every whole packet received from the session, in order, the registration
  // (or the rejected first packet) first. Any thread.
  std::vector<TBytes> Received(size_t session);
  // Every packet queued to the session, in order. Any thread.
  std::vector<TBytes> Sent(size_t session);

  // Queues bytes for the session as they are (whole packets or not); false
  // when the session does not exist or is closed. A recipient packet sent
  // here counts for the loop guard like a routed one. Any thread.
  bool Send(size_t session, const TBytes& bytes);
  // Closes the session's link (output queued and writable at once goes out
  // first) and returns once it is closed. Any thread but the I/O thread.
  void CloseSession(size_t session);
  // Whether the session exists and its link is open. Any thread.
  bool Live(size_t session);
  // True once the session's link is closed (by either side) within the
  // limit. Any thread.
  bool WaitClosed(size_t session, std::chrono::milliseconds limit);

  // The live session the user (trimmed ID) last logged in on. Any thread.
  std::optional<size_t> SessionOf(const std::string& userId);
  // Recipient packets and read receipts from the session recognised as
  // returns of packets sent to it, in order. A return is routed on only for
  // the recipients (or the target) logged in on another session now. Any
  // thread.
  std::vector<TBytes> Returns(size_t session);
  // Recipients (trimmed IDs) of routed packets and read-receipt targets that
  // were logged in on no live session, in order. Any thread.
  std::vector<std::string> Unroutable();

 private:
  struct TSession {
    int Fd = -1;
    bool Open = true;
    bool CloseRequested = false;
    bool Registered = false;
    TBytes Registration;
    TBytes In;  // bytes read, not yet a whole packet
    TBytes Out;  // bytes queued, from OutDone on not yet written
    size_t OutDone = 0;
    std::vector<TBytes> Received;
    std::vector<TBytes> Sent;
    std::vector<TBytes> Returns;
    std::map<uint32_t, size_t> WaitCursor;  // per Cmd: where the next wait looks
    std::set<TBytes> SentRouted;  // head and parts of recipient packets sent here
    std::set<TBytes> SentReceipts;  // read receipts sent here
  };

  void Run();
  void Wake();
  void AcceptAll();
  void ReadFrom(size_t s);
  void FlushTo(size_t s);
  void CloseLocked(size_t s);
  void HandleLocked(size_t s, TBytes packet);
  void RouteLocked(size_t s, const THeadLayout& layout, const TBytes& packet);
  void QueueLocked(size_t s, const TBytes& bytes);
  void NoteLocked(TTraffic::TKind kind, size_t s, const TBytes* packet);
  std::optional<size_t> SessionOfLocked(const std::string& id) const;

  int FPort = 0;
  int FListenFd = -1;
  int FWakeRead = -1, FWakeWrite = -1;
  TTrafficObserver FObserver;

  std::mutex FLock;
  std::condition_variable FChanged;
  bool FStop = false;
  bool FAutoStart = true;
  // A relay server that stops reading is cut off rather than growing
  // without end.
  size_t FMaxBacklog = 64u << 20;
  size_t FRegistered = 0;
  std::vector<std::unique_ptr<TSession>> FSessions;
  std::map<std::string, size_t> FUsers;  // trimmed ID -> live session
  std::vector<std::string> FUnroutable;
  std::vector<TTraffic> FTrace;  // waiting for the observer

  std::thread FThread;
};

}  // namespace gwsim
