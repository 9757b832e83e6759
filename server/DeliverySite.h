// What the relay and delivery algorithms need of the server: look-up, the
// state of a found connection, a write, the return to the gateway and the
// system log. The algorithms (LocalRelay.h, Delivery.h) are written against
// this shape so that tests can stand in for the server, failures included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "ClientInfo.h"
#include "Msg_SvrMain.h"

// A site of the running server. Holds nothing of its own; one per call.
struct TServerSite {
  using TPeer = TIdPeerThreadRef;

  TMainForm& Form;
  // The connection whose packet is being relayed (client side), or nullptr.
  const TIdPeerThread* Sender = nullptr;

  TPeer Find(const std::string& id) const { return Form.FindPeer(*Form.FPeerList, id); }
  static bool Stopped(const TPeer& peer) { return peer->Terminated(); }
  static bool Connected(const TPeer& peer) { return peer->Connection().Connected(); }
  static bool LoggedOut(const TPeer& peer) {
    const TClientInfo* info = ClientOf(*peer);
    return info && info->Mem_Logout.load();
  }
  bool IsSender(const TPeer& peer) const { return peer.get() == Sender; }
  // One whole packet to the connection, under the write marker when cell is
  // set; raises when the write fails.
  static void Write(const TPeer& peer, const uint8_t* bytes, size_t count, TSuspectCell* cell) {
    TMainForm::WriteMarked(*peer, peer, bytes, count, cell);
  }
  void Return(const uint8_t* bytes, uint32_t count) const { Form.GateWayWrite(bytes, count); }
  void Log(const std::string& line) const { Form.AddSystemLog(line); }
};

namespace relay {

// A routine of the repack family (or the rule on another layout).
using TRebuild = int32_t (*)(const uint8_t* source, uint8_t* target, const std::string& list);

// Trims in place (codes 0 to 32 at both ends, as plat::Trim), keeping the
// string's room for the next recipient.
inline void TrimInPlace(std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  s.erase(e);
  s.erase(0, b);
}

// The message of the exception being handled ("" for one that carries none).
// Only inside a catch block.
inline std::string CurrentMessage() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

}  // namespace relay
