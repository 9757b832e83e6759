/*
 * Keeps packets that client connections lost until they can go back to the gateway. Lost reaches
 * the form through the connection's client record, Add merges or queues the packet and wakes the
 * gateway writer, and SendSome takes entries from the front and has their rule send them. The
 * queue, its index and both counters change together under FLock; sending and logging happen
 * outside it.
 */
#include "LostReturns.h"

#include "ClientInfo.h"
#include "GateWayWriteThread.h"
#include "Msg_SvrMain.h"
#include "platform/ClientMemory.h"
#include "shared/LogValue.h"

void TReturnRule::Lost(void* owner, const TPacket& packet) const {
  TClientInfo* info = owner ? ClientOf(*static_cast<TIdPeerThread*>(owner)) : nullptr;
  if (info && info->Form) info->Form->FLostReturns.Add(*this, packet);
}

TLostReturns::~TLostReturns() { Drop(); }

int64_t TLostReturns::CostOf(const TPending& p) {
  const size_t bytes = p.Shared ? p.Shared->Cost() : p.Own.capacity();
  return static_cast<int64_t>(sizeof(TPending) + bytes + p.Ids.capacity());
}

// Called with FLock held. Only a decrease is reported to the client memory.
void TLostReturns::Count(int64_t delta) {
  FHeld.fetch_add(delta, std::memory_order_relaxed);
  if (delta < 0) plat::TClientMemory::Instance().Freed(-delta);
}

void TLostReturns::DropLine(const TReturnRule& rule, const plat::TLostRule::TPacket& packet) const {
  const uint32_t cmd = packet.Size >= 4 ? rec::GetU32(packet.Data, 0) : 0;
  const std::string sender =
      packet.From.empty() ? rule.SenderOf(packet.Data, packet.Size) : std::string(packet.From);
  FForm.AddSystemLog("o GateWay : Lost Packet Return Over Bound, Drop : Cmd = " +
                     std::to_string(cmd) + " SendID = " + LogValue(sender) + " Recv ID : " +
                     LogValue(std::string(packet.Id) + '|'));
}

void TLostReturns::Add(const TReturnRule& rule, const plat::TLostRule::TPacket& packet) {
  bool dropped = false;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (rule.Merges() && packet.Shared) {
      // The rule is part of the key, so the same bytes under two rules wait as two entries.
      auto it = FByPacket.find({packet.Shared->get(), &rule});
      if (it != FByPacket.end()) {
        TPending& p = *it->second;
        const int64_t before = CostOf(p);
        const size_t length = p.Ids.size();
        p.Ids.append(packet.Id).append("|");
        // Measured by capacity: a name that fits the string's spare room adds 0.
        const int64_t grown = CostOf(p) - before;
        if (FHeld.load(std::memory_order_relaxed) + grown <= FLimit) {
          Count(grown);
          return;
        }
        p.Ids.resize(length);  // no room for one more name
        dropped = true;
      }
    }
    if (!dropped) {
      TPending p{&rule, {}, {}, packet.Data, packet.Size, std::string(packet.Id) + '|'};
      if (packet.Shared) {
        p.Shared = *packet.Shared;
      } else {
        p.Own.assign(packet.Data, packet.Data + packet.Size);
        // Moving the entry into the deque moves Own's buffer along, so Data stays valid.
        p.Data = p.Own.data();
      }
      const int64_t cost = CostOf(p);
      if (FHeld.load(std::memory_order_relaxed) + cost <= FLimit) {
        // Adding at the back and removing at the front leave other deque elements in place, so
        // FByPacket may point at them.
        FPending.push_back(std::move(p));
        if (rule.Merges() && packet.Shared)
          FByPacket[{packet.Shared->get(), &rule}] = &FPending.back();
        FCount.fetch_add(1, std::memory_order_acq_rel);
        Count(cost);
      } else {
        dropped = true;
      }
    }
  }
  if (dropped) {
    DropLine(rule, packet);
    return;
  }
  if (TGateWayWriteThread* writer = FForm.FGateWayWriteThread.load(std::memory_order_acquire))
    writer->Wake();
}

// With bytes = 100 and packets of 60, two go and 120 is returned; with 0, one goes.
size_t TLostReturns::SendSome(size_t bytes) {
  size_t sent = 0;
  do {
    TPending p;
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FPending.empty()) break;
      p = std::move(FPending.front());
      FPending.pop_front();
      // Erased while p still holds the bytes, before their address can be reused for another
      // packet.
      if (p.Shared) FByPacket.erase({p.Shared.get(), p.Rule});
      FCount.fetch_sub(1, std::memory_order_acq_rel);
      Count(-CostOf(p));
    }
    try {
      p.Rule->Send(FForm, p.Data, p.Size, p.Ids);
    } catch (...) {
      // As a return that fails at once: its rule has said what it says.
    }
    // Counted even when Send raised, as the entry is not queued again.
    sent += p.Size;
  } while (sent < bytes);
  return sent;
}

void TLostReturns::Drop() {
  // Declared before the lock, so the packets are freed after its release.
  std::deque<TPending> dropped;
  {
    std::lock_guard<std::mutex> g(FLock);
    dropped.swap(FPending);
    FByPacket.clear();
    FCount.store(0, std::memory_order_release);
    Count(-FHeld.load(std::memory_order_relaxed));
  }
}
