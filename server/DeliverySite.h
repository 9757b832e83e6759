// What the relay and delivery algorithms need of the server: look-up, the
// state of a found connection, a write, the return to the gateway and the
// system log. The algorithms (LocalRelay.h, Delivery.h) are written against
// this shape so that tests can stand in for the server, failures included.
//
// A write never waits for its client; a packet that the connection loses
// before its client acknowledged it counts as a failed write after all: its
// rule (the packet's TReturnRule) sends the recipient back later.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "ClientInfo.h"
#include "Msg_SvrMain.h"
#include "RecipientPacket.h"
#include "platform/Text.h"

// A site of the running server. Holds nothing of its own; one per call.
struct TServerSite {
  using TPeer = TIdPeerThreadRef;

  TMainForm& Form;
  // The connection whose packet is being relayed (client side), or nullptr.
  const TIdPeerThread* Sender = nullptr;

  TPeer Find(const std::string& id) const { return Form.FindPeer(*Form.FPeerList, id); }
  static bool Stopped(const TPeer& peer) { return peer->Terminated(); }
  // Open; or out of the list (the host's stop takes each client it told to
  // log out out of it, in the same step as the notice and the close): a
  // recipient found before that is written to, and its failed write goes
  // through the writer's failure rule instead of being skipped.
  bool Connected(const TPeer& peer) const {
    if (peer->Connection().Connected()) return true;
    std::lock_guard<plat::TCriticalSection> g(*GPeerListLock);
    const auto& items = Form.FPeerList->Items;
    return std::find(items.begin(), items.end(), peer) == items.end();
  }
  static bool LoggedOut(const TPeer& peer) {
    const TClientInfo* info = ClientOf(*peer);
    return info && info->Mem_Logout.load();
  }
  bool IsSender(const TPeer& peer) const { return peer.get() == Sender; }
  // One whole packet to the connection, under the write marker when cell is
  // set; raises when the write fails.
  static void Write(const TPeer& peer, const plat::TOutPacket& packet, TSuspectCell* cell) {
    TMainForm::WriteMarked(*peer, peer, packet, cell);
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
  const std::string_view kept = plat::TrimView(s);
  const auto from = static_cast<size_t>(kept.data() - s.data());
  s.erase(from + kept.size());
  s.erase(0, from);
}

// Takes the next recipient of the list into id (trimmed, its room reused)
// and looks it up: its connection here, or none.
template <class TSite>
typename TSite::TPeer NextRecipient(TSite& site, const std::string& list, const TListPlace& place,
                                    int32_t& position, std::string& id) {
  TMainForm::NextToken(list, "|", position, static_cast<int32_t>(place.Length), id);
  TrimInPlace(id);
  return site.Find(id);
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
