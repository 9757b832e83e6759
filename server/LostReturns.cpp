#include "LostReturns.h"

#include "ClientInfo.h"
#include "GateWayWriteThread.h"
#include "Msg_SvrMain.h"
#include "platform/ClientMemory.h"

void TReturnRule::Lost(void* owner, const TPacket& packet) const {
  TClientInfo* info = owner ? ClientOf(*static_cast<TIdPeerThread*>(owner)) : nullptr;
  if (info && info->Form) info->Form->FLostReturns.Add(*this, packet);
}

TLostReturns::~TLostReturns() { Drop(); }

int64_t TLostReturns::CostOf(const TPending& p) {
  return static_cast<int64_t>(sizeof(TPending) + p.Own.capacity() + p.Ids.capacity());
}

void TLostReturns::Add(const TReturnRule& rule, const plat::TLostRule::TPacket& packet) {
  int64_t added;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (rule.Merges() && packet.Shared) {
      auto it = FByPacket.find({packet.Shared->get(), &rule});
      if (it != FByPacket.end()) {
        TPending& p = *it->second;
        const int64_t before = CostOf(p);
        p.Ids.append(packet.Id).append("|");
        plat::TClientMemory::Instance().Add(CostOf(p) - before);
        return;
      }
    }
    TPending p{&rule, {}, {}, packet.Data, packet.Size, std::string(packet.Id) + '|'};
    if (packet.Shared) {
      p.Shared = *packet.Shared;
    } else {
      p.Own.assign(packet.Data, packet.Data + packet.Size);
      p.Data = p.Own.data();
    }
    added = CostOf(p);
    FPending.push_back(std::move(p));
    if (rule.Merges() && packet.Shared) FByPacket[{packet.Shared->get(), &rule}] = &FPending.back();
    FCount.fetch_add(1, std::memory_order_acq_rel);
  }
  plat::TClientMemory::Instance().Add(added);
  if (TGateWayWriteThread* writer = FForm.FGateWayWriteThread.load(std::memory_order_acquire))
    writer->Wake();
}

bool TLostReturns::SendOne() {
  TPending p;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FPending.empty()) return false;
    p = std::move(FPending.front());
    FPending.pop_front();
    if (p.Shared) FByPacket.erase({p.Shared.get(), p.Rule});
    FCount.fetch_sub(1, std::memory_order_acq_rel);
  }
  plat::TClientMemory::Instance().Sub(CostOf(p));
  try {
    p.Rule->Send(FForm, p.Data, p.Size, p.Ids);
  } catch (...) {
    // As a return that fails at once: its rule has said what it says.
  }
  return true;
}

void TLostReturns::Drop() {
  std::deque<TPending> dropped;
  {
    std::lock_guard<std::mutex> g(FLock);
    dropped.swap(FPending);
    FByPacket.clear();
    FCount.store(0, std::memory_order_release);
  }
  for (const TPending& p : dropped) plat::TClientMemory::Instance().Sub(CostOf(p));
}
