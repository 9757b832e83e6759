// TClientInfo: the record of one client connection, held in its connection
// thread's Data slot from the moment the connection is accepted.
//
// Only the connection's own thread writes it. The texts other threads read
// (Mem_ID, Mem_Name, Mem_State, Mem_PeerIP) are written while GPeerListLock
// is held, and readers on other threads hold it too; Mem_Logout is read and
// written whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/IdTCPServer.h"
#include "platform/Text.h"

class TMainForm;

class TClientInfo : public plat::TObject {
 public:
  explicit TClientInfo(TMainForm* form = nullptr) : Form(form) {}

  // The server that serves the connection (what its lost packets go back
  // through).
  TMainForm* const Form;
  std::string Mem_ID;
  std::string Mem_Name;
  std::string Mem_Paycl;    // nothing sets it
  std::string Mem_GrpName;  // nothing sets it
  std::string Mem_State;    // decimal text
  std::string Mem_PeerIP;
  std::string FMem_ThreadID;  // nothing sets it
  std::atomic<bool> Mem_Logout{false};
  std::string Mem_LoginTime;  // "yyyymmddhhnnsszzz"
  int32_t Mem_ClientValue1 = 0;
  int32_t Mem_ClientValue2 = 0;

  // Set once a broadcast to this connection is lost with it (one line).
  std::atomic<bool> FBroadcastLost{false};

  // Also held while Mem_ID is written, for the one reader that cannot take
  // GPeerListLock: the watchdog, which must look at a connection whose
  // blocked write may hold that lock.
  mutable std::mutex FIdLock;
};

// The client record of a connection thread, or nullptr before it exists.
inline TClientInfo* ClientOf(plat::TIdPeerThread& t) {
  return static_cast<TClientInfo*>(t.Data.get());
}

// The client has logged in (a login with an empty ID does not count). Its
// own connection thread only: it reads Mem_ID without the lock.
inline bool HasLoggedIn(plat::TIdPeerThread& t) {
  TClientInfo* info = ClientOf(t);
  return info && !info->Mem_ID.empty();
}

// A packet that names a user acts for this connection only when that ID,
// trimmed, is the one it logged in with, every byte counting. Its own
// connection thread only.
inline bool IsOwnUser(plat::TIdPeerThread& t, const std::string& id) {
  return HasLoggedIn(t) && plat::TrimView(id) == ClientOf(t)->Mem_ID;
}

// Mem_ID of a connection, read under the record's own ID lock; "" without a
// record.
inline std::string ClientIdOf(plat::TIdPeerThread& t) {
  TClientInfo* info = ClientOf(t);
  if (!info) return "";
  std::lock_guard<std::mutex> g(info->FIdLock);
  return info->Mem_ID;
}
