// A TCP client link that can be connected again and again.
//
// Each Connect makes a new connection object; a thread that took the current
// one (Current) keeps using it safely even while another thread reconnects.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "IdTCPConnection.h"

namespace plat {

class EIdConnectTimeout : public EIdException {
 public:
  EIdConnectTimeout() : EIdException("Connect timed out.") {}
};

class TIdTCPClient {
 public:
  // Set before Connect, on the connecting thread.
  std::string Host;
  int Port = 0;
  std::atomic<int32_t> Tag{0};

  // Resolves Host and connects, both within timeoutMs; Port must lie in
  // 1..65535. Raises on failure; the previous connection, if any, is dropped
  // first. The attempt runs on a thread of its own: on the application's
  // main thread, window messages, posted work and timers are handled while
  // it waits (a slow peer or name look-up never freezes the main thread);
  // whoever handles them must not start another Connect on this client
  // meanwhile.
  void Connect(int64_t timeoutMs);
  // The current connection (nullptr before the first Connect).
  std::shared_ptr<TIdTCPConnection> Current() const;
  // Brings a thread's own copy of the current connection up to date, taking
  // the lock only when a Connect has happened since its last look, so that a
  // thread that reads or writes the link packet by packet takes no lock for
  // it. Everything stored before that Connect is visible afterwards.
  void Refresh(std::shared_ptr<TIdTCPConnection>& link, uint64_t& seen) const;

  // On the current connection, as TIdTCPConnection does; raises
  // EIdNotConnected when there is none.
  bool Connected() const;
  void ReadBuffer(void* buf, size_t n);
  void WriteBuffer(const void* buf, size_t n);
  void DisconnectSocket();
  void Disconnect();

 private:
  mutable std::mutex FLock;
  std::shared_ptr<TIdTCPConnection> FConnection;
  std::atomic<uint64_t> FGeneration{0};  // counts the connections made
};

}  // namespace plat
