// A TCP server with one binding and one thread per accepted connection.
//
// Each connection thread runs OnConnect once, OnExecute again and again while
// the connection is open and the thread is not told to end, OnException for
// a failure that leaves one of them (after which the connection ends), then
// OnDisconnect; then it leaves the list of active threads and closes.
//
// Lifetimes: the list holds each connection thread by shared pointer, and so
// does anybody who takes one from the list; a connection object stays valid
// while any holder uses it, even after its client has gone.
//
// Writes to a connection never wait for its client: the server's backlog
// sender sends on what a socket did not take at once (TIdBacklogSender).
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IdBacklogSender.h"
#include "IdTCPConnection.h"
#include "ThreadList.h"

namespace plat {

// Base of what a connection thread's Data slot holds.
class TObject {
 public:
  virtual ~TObject() = default;
};

class TIdTCPServer;

// The thread of one accepted connection.
class TIdPeerThread {
 public:
  TIdPeerThread(int fd, TIdTCPServer& server);
  TIdPeerThread(const TIdPeerThread&) = delete;
  TIdPeerThread& operator=(const TIdPeerThread&) = delete;

  TIdTCPConnection& Connection() { return FConnection; }
  // Told to end (the listener is being switched off).
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  // Not running: not yet started, or ended.
  bool Stopped() const { return !FRunning.load(std::memory_order_acquire); }
  uint32_t ThreadID() const { return FThreadID.load(std::memory_order_acquire); }

  // The slot for one object of the server's choosing. Written and read
  // under the server's list guard; freed with the thread object.
  std::unique_ptr<TObject> Data;

 private:
  friend class TIdTCPServer;
  TIdTCPConnection FConnection;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FRunning{false};
  std::atomic<uint32_t> FThreadID{0};
};

using TIdPeerThreadRef = std::shared_ptr<TIdPeerThread>;

// The active connection threads. Items change only while both FLock and the
// server's ListGuard are held, so holding either one is enough to read it.
struct TIdPeerList {
  std::mutex FLock;
  std::vector<TIdPeerThreadRef> Items;
};

struct TIdSocketHandle {
  std::string IP;  // dotted IPv4; empty binds every local address
  int Port = 0;
};

class TIdTCPServer {
 public:
  TIdTCPServer();
  ~TIdTCPServer();
  TIdTCPServer(const TIdTCPServer&) = delete;
  TIdTCPServer& operator=(const TIdTCPServer&) = delete;

  // Switching on binds the first binding and listens (raising EIdSocketError
  // when it cannot, a port outside 0..65535 included; 0 lets the system
  // choose); switching off closes the listening socket, tells every
  // connection thread to end, closes every connection in order (what waits
  // in its backlog still goes out, see TIdTCPConnection::Disconnect) and
  // waits for the connection threads to end. Not from a connection thread.
  void SetActive(bool on);
  // Stops sending backlogs and drops what they hold, without the rules of
  // what clients lost; a connection cut from now on is reset at once. For
  // the program's end. Not from a connection thread.
  void EndBacklogs() { FBacklogs.Stop(); }
  bool Active() const { return FActive.load(std::memory_order_acquire); }
  // The port actually bound (the binding's port, or the kernel's choice for 0).
  int BoundPort() const { return FBoundPort.load(); }

  std::vector<TIdSocketHandle> Bindings;  // set while inactive
  int ListenQueue = 4000;
  // The send buffer of every accepted connection (SO_SNDBUF; 0: the
  // kernel's own tuning). Set before the first activation.
  int SendBuffer = TIdTCPConnection::kSendBuffer;
  // Taken after the list's own lock whenever a thread enters or leaves the
  // list. Set before the first activation.
  TCriticalSection* ListGuard = nullptr;

  std::function<void(TIdPeerThread&)> OnConnect;
  std::function<void(TIdPeerThread&)> OnExecute;
  std::function<void(TIdPeerThread&)> OnDisconnect;
  std::function<void(TIdPeerThread&, const std::exception&)> OnException;
  // A connection cut (why, and the bytes that waited; see
  // TIdBacklogSender::OnCut), on the backlog sender's thread once the cut is
  // finished. Set before the first activation.
  std::function<void(TIdPeerThread&, TIdTCPConnection::TCut, size_t)> OnWriteCut;
  // Accepting fails for lack of descriptors or memory (the error number);
  // called once per run of such failures, on the accepting thread. The
  // connections that wait meanwhile are closed, not left hanging.
  std::function<void(int)> OnAcceptError;
  // Descriptors left to the rest of the program: a connection whose
  // descriptor is among the last this many below the soft RLIMIT_NOFILE is
  // refused at once and closed, as when the table is full (EMFILE). Set
  // before the first activation.
  int ReservedDescriptors = 0;

  TIdPeerList& Threads() { return FThreads; }

 private:
  friend class TIdPeerThread;
  static void* PeerMain(void* arg);
  void AcceptLoop();
  void RunPeer(const TIdPeerThreadRef& peer);
  void AddPeer(const TIdPeerThreadRef& peer);
  void RemovePeer(const TIdPeerThread* peer);
  void ReapLoop();
  void Finished(pthread_t handle);

  std::mutex FActivation;  // one switch at a time
  std::atomic<bool> FActive{false};
  std::atomic<int> FBoundPort{0};
  int FListenFd = -1;
  std::thread FAcceptThread;
  TIdPeerList FThreads;
  TIdBacklogSender FBacklogs;

  // Ended connection threads waiting to be joined, and the live count.
  std::mutex FReapLock;
  std::condition_variable FReapCond;
  std::vector<pthread_t> FToJoin;
  size_t FLive = 0;
  bool FReaping = false;
  std::thread FReaper;
};

}  // namespace plat
