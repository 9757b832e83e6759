// The connection list: its order, look-up, broadcasts and the duplicate-login
// notice, and the write marker around watched writes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Msg_SvrConst.h"
#include "Msg_SvrMain.h"
#include "platform/DateTime.h"
#include "platform/Text.h"

namespace {

const std::string kEquals79(79, '=');

// An entry's key: its Mem_ID, or empty without a client record.
const std::string& KeyOf(const TIdPeerThread& t) {
  static const std::string empty;
  const auto* info = static_cast<const TClientInfo*>(t.Data.get());
  return info ? info->Mem_ID : empty;
}

// Unsigned byte order, a key that begins another first.
int32_t CompareKeys(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
    if (d != 0) return d;
  }
  return static_cast<int32_t>(a.size()) - static_cast<int32_t>(b.size());
}

std::string BroadcastTime() { return plat::FormatNow("yyyymmdd hh:nn:ss:zzz"); }

}  // namespace

int32_t TMainForm::CompareClientID(const TIdPeerThread& a, const TIdPeerThread& b) {
  return CompareKeys(KeyOf(a), KeyOf(b));
}

TIdPeerThreadRef TMainForm::FindPeer(plat::TIdPeerList& list, const std::string& id) {
  const std::string key = plat::Trim(id);
  if (key.empty()) return nullptr;
  std::lock_guard<plat::TCriticalSection> g(*GPeerListLock);
  const auto& items = list.Items;
  int64_t low = 0, high = static_cast<int64_t>(items.size()) - 1;
  while (high >= low) {
    int64_t middle = (low + high) / 2;
    int32_t c = CompareKeys(key, KeyOf(*items[static_cast<size_t>(middle)]));
    if (c < 0)
      high = middle - 1;
    else if (c > 0)
      low = middle + 1;
    else
      return items[static_cast<size_t>(middle)];
  }
  return nullptr;
}

void TMainForm::ResortAfterLogin(TIdPeerThread& AThread) {
  // The rest of the list is in order, so taking the entry out and putting it
  // back at its place sorts the whole list.
  auto& items = FPeerList->Items;
  auto it = std::find_if(items.begin(), items.end(),
                         [&](const TIdPeerThreadRef& p) { return p.get() == &AThread; });
  if (it == items.end()) return;
  TIdPeerThreadRef entry = std::move(*it);
  items.erase(it);
  auto place = std::upper_bound(items.begin(), items.end(), entry,
                                [](const TIdPeerThreadRef& a, const TIdPeerThreadRef& b) {
                                  return CompareClientID(*a, *b) < 0;
                                });
  items.insert(place, std::move(entry));
}

void TMainForm::WriteMarked(TIdPeerThread& peer, const TIdPeerThreadRef& ref,
                            const plat::TOutPacket& packet, TSuspectCell* cell) {
  const uint64_t end = peer.Connection().Write(packet);
  if (cell && peer.Connection().Waiting(end)) cell->Mark(ref, end);
}

void TMainForm::WriteCut(TIdPeerThread& AThread, plat::TIdTCPConnection::TCut why,
                         size_t waiting) {
  using TCut = plat::TIdTCPConnection::TCut;
  if (why == TCut::Budget) {
    AddSystemLog("o Work : Client Memory Over Budget, Connection Close : UserID=" +
                 ClientIdOf(AThread) + ", Holding=" + std::to_string(waiting));
    return;
  }
  if (why != TCut::Full && why != TCut::Stalled) return;  // closed, or failed: no cut of ours
  AddSystemLog(std::string("o Work : Send Backlog ") + (why == TCut::Full ? "Full" : "Stalled") +
               ", Connection Close : UserID=" + ClientIdOf(AThread) +
               ", Waiting=" + std::to_string(waiting));
}

namespace {

// A broadcast that a connection lost failed too; a connection that loses
// many has one line.
class TBroadcastLost : public plat::TLostRule {
 public:
  explicit TBroadcastLost(const char* prefix)
      : FLine(std::string(prefix) + "Admin Msg BroadCast Except rise Connection Disconnect") {}
  void Lost(void* owner, const TPacket&) const override {
    TClientInfo* info = ClientOf(*static_cast<TIdPeerThread*>(owner));
    if (info && info->Form && !info->FBroadcastLost.exchange(true)) info->Form->AddSystemLog(FLine);
  }
  bool Coalesces() const override { return true; }

 private:
  const std::string FLine;
};

const TBroadcastLost kBroadcastLost(""), kBroadcastLostGateWay("o GateWay : ");

}  // namespace

void TMainForm::BroadcastWalk(const uint8_t* packet, int32_t length, TSuspectCell* cell,
                              const std::string& prefix) {
  // The walk picks its recipients under the lock and writes outside it, so a
  // client that does not read never holds up a login, a connect or a
  // look-up. The references keep the picked connections valid meanwhile.
  thread_local std::vector<TIdPeerThreadRef> targets;
  targets.clear();
  {
    std::lock_guard<plat::TCriticalSection> g(*GPeerListLock);
    for (const TIdPeerThreadRef& entry : FPeerList->Items) {
      try {
        TIdPeerThread& t = *entry;
        if (t.Terminated() || t.Stopped() || !t.Connection().Connected()) continue;
        TClientInfo* info = ClientOf(t);
        if (!info) {
          AddSystemLog(prefix + "Send Admin BoradCast UserData Not Find" + BroadcastTime());
          continue;
        }
        if (info->Mem_ID.empty() || info->Mem_Logout.load()) {
          AddSystemLog(prefix + "Send Admin BoradCast UserInfo Not Find" + BroadcastTime());
          continue;
        }
        targets.push_back(entry);
      } catch (...) {
        AddSystemLog(prefix + "Admin Msg BroadCast Except rise Connection Disconnect");
      }
    }
  }
  // One packet, held once by every backlog it has to wait in.
  plat::TShareSource source(packet, static_cast<size_t>(length), /*many=*/true);
  plat::TOutPacket out = plat::TOutPacket::Bytes(packet, static_cast<size_t>(length), &source);
  out.Rule = prefix.empty() ? &kBroadcastLost : &kBroadcastLostGateWay;
  for (const TIdPeerThreadRef& target : targets) {
    try {
      WriteMarked(*target, target, out, cell);
    } catch (...) {
      AddSystemLog(prefix + "Admin Msg BroadCast Except rise Connection Disconnect");
    }
  }
  targets.clear();  // the connections go now, not at the next broadcast
}

void TMainForm::BroadcastCopy(const uint8_t* packet, int32_t length, TSuspectCell* cell) {
  constexpr int32_t kCopySize = 4096;
  if (length < 0 || length > kCopySize) return;  // callers bound it; never past the copy
  uint8_t copy[kCopySize] = {};
  std::memcpy(copy, packet, static_cast<size_t>(length));
  BroadcastWalk(copy, length, cell, "");
}

void TMainForm::BroadcastBuffer(const uint8_t* packet, int32_t length, TSuspectCell* cell) {
  if (length < 0) return;
  BroadcastWalk(packet, length, cell, "o GateWay : ");
}

void TMainForm::NotifyDuplicateUser(const uint8_t* packet, uint32_t size, TSuspectCell* cell) {
  size_t end = std::min<size_t>(TDupUserPacket::SizeOf, size);
  std::string id;
  if (end > TDupUserPacket::UserID)
    id = rec::GetText(packet, TDupUserPacket::UserID, end - TDupUserPacket::UserID);
  TIdPeerThreadRef peer = FindPeer(*FPeerList, id);
  if (!peer) {
    AddSystemLog(kEquals79);
    AddSystemLog("DUP USER NO FIND ");
    AddSystemLog(kEquals79);
    return;
  }
  AddSystemLog(kEquals79);
  uint8_t notice[TPacketHeader::SizeOf];
  TPacketHeader{ADMIN_USER_DUP_USER, TPacketHeader::SizeOf}.Write(notice);
  try {
    WriteMarked(*peer, peer, plat::TOutPacket::Bytes(notice, sizeof notice), cell);
  } catch (...) {
    // The notice is best effort.
  }
  AddSystemLog("SEND DUP USER Thread Id " + std::to_string(peer->ThreadID()));
  AddSystemLog(kEquals79);
}
