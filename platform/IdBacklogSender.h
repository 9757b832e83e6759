// TIdBacklogSender: one thread that sends the backlogs of many connections
// on as their sockets drain, and cuts a connection whose backlog takes no
// byte for kStallMs (a peer that has stopped reading) unless a watched packet
// of it waits (Watch: whoever watches it cuts it by rules of their own).
//
// A connection's writers hand it over when its backlog begins (Arm); from
// then on the sender holds it (it stays valid, its descriptor open) until
// the backlog is empty or the connection has ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "IdTCPConnection.h"

namespace plat {

class TIdBacklogSender {
 public:
  // A backlog that has taken no byte for this long belongs to a peer that
  // does not read: about the time in which the write watchdog cuts off a
  // client whose watched write waits. A peer's side of the link makes room
  // known in steps of a good part of its buffer, so this is long enough for
  // a slow but steady reader (tens of kilobytes a second) to show progress.
  static constexpr int64_t kStallMs = 5000;

  explicit TIdBacklogSender(int64_t stallMs = kStallMs);
  ~TIdBacklogSender();
  TIdBacklogSender(const TIdBacklogSender&) = delete;
  TIdBacklogSender& operator=(const TIdBacklogSender&) = delete;

  // How a connection cut for its backlog is reported (why, and the bytes
  // that waited); on the thread that cut it. Set before the first Arm.
  std::function<void(TIdTCPConnection&, TIdTCPConnection::TCut, size_t)> OnCut;

  // Starts the thread (once; later calls do nothing). Any thread.
  void Start();
  // Ends the thread and lets go of every connection it held; what waits in
  // their backlogs is dropped with them, its lost-packet calls never made.
  // For the program's end. Not from the sender's own thread.
  void Stop();
  // A connection whose backlog began: watched until it is sent. Any thread,
  // holding none of the connection's locks.
  void Arm(std::shared_ptr<TIdTCPConnection> connection);
  // A connection cut for its backlog by a writer. Any thread.
  void Report(TIdTCPConnection& connection, TIdTCPConnection::TCut why, size_t waiting);
  // The connections it holds now. Any thread.
  size_t Holding() const;

 private:
  void Loop();
  // Drains the connection whose socket reported; lets go of it when done.
  void Serve(TIdTCPConnection* key);
  // Cuts the stalled ones; returns when the rule next applies.
  int64_t CutStalled(int64_t now);
  void Rearm(TIdTCPConnection& connection);

  const int64_t FStallMs;
  int FEpoll = -1;
  int FStopFd = -1;
  std::atomic<bool> FStopped{false};
  mutable std::mutex FLock;
  std::unordered_map<TIdTCPConnection*, std::shared_ptr<TIdTCPConnection>> FHeld;  // FLock
  std::once_flag FStarted;
  std::thread FThread;
};

}  // namespace plat
