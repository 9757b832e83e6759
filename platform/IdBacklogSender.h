// TIdBacklogSender: one thread that looks after the backlogs of many client
// connections. It sends what waits as sockets drain; lets go of kept
// packets once their client acknowledged them; shuts an orderly close once
// its output arrived; cuts a connection whose client took no byte for
// kStallMs while anything waited or was kept for it; cuts, while the memory
// held for all clients is past its budget (TClientMemory), the connections
// whose cuts give back the most (a packet that several backlogs hold comes
// back only with the last of them, so those that hold it are ranked by their
// share of it); and finishes every cut: once the link has settled (what the
// kernel had sent is acknowledged, or a few of the link's retransmission
// time-outs have passed; the cut stopped it sending more), every kept packet
// that its client did not acknowledge goes to its rule, then the connection
// is reset.
//
// A connection's writers hand it over when its backlog begins (Hold) or
// when they cut it (Finish); from then on the sender holds it (it stays
// valid, its descriptor open) until nothing is held for it any more. A
// connection whose reading thread holds a large packet on its way in is
// known to the sender too (Reading), so that a cut for the budget can reach
// it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "IdTCPConnection.h"

namespace plat {

class TIdBacklogSender {
 public:
  // A client that takes no byte for this long while anything waits or is
  // kept for it has stopped reading. Its side of the link makes room known
  // in steps of a good part of its buffer, so a slow reader shows progress
  // seldom: one reading 8 KB/s with the usual buffers shows it every 12 to
  // 16 s. A client whose watched delivery waits meets the write watchdog
  // long before.
  static constexpr int64_t kStallMs = 30000;
  // How often the held connections are looked at.
  static constexpr int64_t kLookMs = 200;
  // A cut judges its kept packets once what the kernel had sent is
  // acknowledged, or after this many of the link's retransmission
  // time-outs, within the two bounds below (a link silent that long has
  // lost what it did not acknowledge, or it arrives twice: never neither).
  static constexpr int64_t kCutRtos = 3;
  static constexpr int64_t kCutWaitMinMs = 600;
  static constexpr int64_t kCutWaitMaxMs = 8000;
  // Past the budget, the cuts are chosen at most this often (a cut gives
  // its memory back once it is finished; until then it counts as given).
  static constexpr int64_t kEvictGapMs = 5;

  explicit TIdBacklogSender(int64_t stallMs = kStallMs);
  ~TIdBacklogSender();
  TIdBacklogSender(const TIdBacklogSender&) = delete;
  TIdBacklogSender& operator=(const TIdBacklogSender&) = delete;

  // Every cut, once finished (why, and the bytes that waited: for a cut for
  // the budget, what the connection held); on the sender's thread, before
  // the rules of its lost packets run. Set before the first Hold.
  std::function<void(TIdTCPConnection&, TIdTCPConnection::TCut, size_t)> OnCut;

  // Starts the thread (once; later calls do nothing). Any thread.
  void Start();
  // Ends the thread and lets go of every connection it held; what they held
  // is dropped with them, the rules of their lost packets never run, and a
  // cut made from now on resets its connection at once. For the program's
  // end. Not from the sender's own thread.
  void Stop();
  // A connection whose backlog began (arm: bytes wait to be sent). Any
  // thread, holding none of the connection's locks.
  void Hold(std::shared_ptr<TIdTCPConnection> connection, bool arm);
  // A connection cut by another thread, for the sender to finish. Any
  // thread, holding none of the connection's locks.
  void Finish(std::shared_ptr<TIdTCPConnection> connection, TIdTCPConnection::TCutRecord&& cut);
  // The connections it holds now, cuts not yet finished included. Any thread.
  size_t Holding() const;
  // A connection's reading thread begins or ends holding input (HoldInput).
  void Reading(std::shared_ptr<TIdTCPConnection> connection);
  void DoneReading(TIdTCPConnection* connection);

 private:
  using TConnection = std::shared_ptr<TIdTCPConnection>;
  struct TEnding {
    TConnection Connection;
    TIdTCPConnection::TCutRecord Cut;
    int64_t Deadline = 0;  // real time (RealMs)
    uint64_t SegmentsOut = 0;  // at the last look
    bool Looked = false;
    bool Gone = false;  // the link was closed when it settled
  };

  void Loop();
  // Drains the connection whose socket reported.
  void Serve(TIdTCPConnection* key);
  // Looks at every held connection.
  void LookAtAll(int64_t now);
  // Cuts the connections whose cuts give back the most until the memory is
  // within its budget; false when no cut could give back enough.
  bool Evict();
  // Finishes the cuts that are due; returns whether any are left.
  bool FinishEnding();
  // Whether a cut's link has settled, so that what it did not acknowledge
  // has not arrived.
  static bool Settled(TEnding& e, int64_t now);
  void Ending(TConnection connection, TIdTCPConnection::TCutRecord&& cut);
  TEnding MakeEnding(TConnection connection, TIdTCPConnection::TCutRecord&& cut);
  // Lets go of a connection the sender looks after no more.
  void LetGo(TIdTCPConnection* key);
  void Rearm(TIdTCPConnection& connection);
  void Wake();

  const int64_t FStallMs;
  int FEpoll = -1;
  int FWakeFd = -1;
  std::atomic<bool> FStopped{false};
  mutable std::mutex FLock;
  std::unordered_map<TIdTCPConnection*, TConnection> FHeld;  // FLock
  std::vector<TEnding> FEnding;                              // FLock
  std::unordered_map<TIdTCPConnection*, TConnection> FReading;  // FLock
  std::once_flag FStarted;
  std::thread FThread;
};

}  // namespace plat
