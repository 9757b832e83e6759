// Packets that client connections lost (cut before their client
// acknowledged them) go back to the gateway as failed writes, as their
// writers' rules have it. They wait here, each held by reference and merged
// with the other recipients of the same packet, until the gateway's writer
// has nothing else queued; it rebuilds them one at a time. So a packet that
// many connections lost costs one packet, and a gateway that stops reading
// holds up no cut and fills no queue with copies. What waits here counts in
// the client memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "Msg_SvrRecord.h"
#include "platform/IdBacklog.h"

class TMainForm;

// A writer's rule for what becomes of a packet its recipient's connection
// lost: it goes back to the gateway (Send). The lost packet is handed to the
// server that serves the connection (TClientInfo::Form).
class TReturnRule : public plat::TLostRule {
 public:
  // Packets lost by several connections that are one packet (the same
  // shared bytes) go back as one, naming every recipient.
  explicit TReturnRule(bool merges = true) : FMerges(merges) {}
  void Lost(void* owner, const TPacket& packet) const override;
  bool Merges() const { return FMerges; }
  // Rebuilds the packet with the recipients lost (each ID followed by "|")
  // and hands it to the gateway. The gateway writer's thread.
  virtual void Send(TMainForm& form, const uint8_t* packet, size_t size,
                    const std::string& ids) const = 0;

 private:
  bool FMerges;
};

class TLostReturns {
 public:
  explicit TLostReturns(TMainForm& form) : FForm(form) {}
  ~TLostReturns();

  // A lost packet to go back: merged with a waiting return of the same
  // packet under the same rule, else waiting behind the others. Tells the
  // gateway writer. Any thread; never waits.
  void Add(const TReturnRule& rule, const plat::TLostRule::TPacket& packet);
  // The gateway writer, with nothing else to send: rebuilds the oldest
  // waiting return and hands it to the gateway. False when none waits.
  bool SendOne();
  bool Waiting() const { return FCount.load(std::memory_order_acquire) > 0; }
  // Drops every waiting return: the gateway is gone for good.
  void Drop();

 private:
  struct TPending {
    const TReturnRule* Rule;
    plat::TShared Shared;  // the packet, when it is shared
    TBytes Own;            // else a copy
    const uint8_t* Data;
    size_t Size;
    std::string Ids;
  };
  static int64_t CostOf(const TPending& p);

  TMainForm& FForm;
  std::mutex FLock;  // a leaf
  std::deque<TPending> FPending;  // FLock
  // The waiting returns of shared packets, by packet and rule.
  std::map<std::pair<const void*, const TReturnRule*>, TPending*> FByPacket;  // FLock
  std::atomic<size_t> FCount{0};
};
