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
#include <string>

#include "platform/IdTCPServer.h"

class TClientInfo : public plat::TObject {
 public:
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
};

// The client record of a connection thread, or nullptr before it exists.
inline TClientInfo* ClientOf(plat::TIdPeerThread& t) {
  return static_cast<TClientInfo*>(t.Data.get());
}
