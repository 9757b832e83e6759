// Packets that client connections lost (cut before their client
// acknowledged them) go back to the gateway as failed writes, as their
// writers' rules have it. They wait here, each held by reference and merged
// with the other recipients of the same packet, until the gateway's writer
// takes them, one at a time beside its queue (never only once the queue is
// empty: a queue that stays busy would starve them); it rebuilds each as it
// goes. So a packet that many connections lost costs one packet, and a
// gateway that stops reading holds up no cut and fills no queue with copies.
//
// What waits here has a bound of its own, apart from the client memory's
// budget (cutting a client cannot free it): while the gateway takes nothing,
// what finds no room is dropped, each with a line naming its command, its
// sender and its recipients.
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
  // The sender the packet names ("" when it names none).
  virtual std::string SenderOf(const uint8_t* packet, size_t size) const = 0;

 private:
  bool FMerges;
};

class TLostReturns {
 public:
  // What may wait at most (packets, their recipients and their keeping).
  static constexpr int64_t kLimitBytes = 64 << 20;

  explicit TLostReturns(TMainForm& form, int64_t limit = kLimitBytes)
      : FForm(form), FLimit(limit) {}
  ~TLostReturns();

  // A lost packet to go back: merged with a waiting return of the same
  // packet under the same rule, else waiting behind the others; past the
  // bound, dropped with its line. Tells the gateway writer. Any thread;
  // never waits.
  void Add(const TReturnRule& rule, const plat::TLostRule::TPacket& packet);
  // The gateway writer: rebuilds the oldest waiting returns and hands them
  // to the gateway, one at a time, until at least `bytes` went (one at
  // least). Returns the bytes of the packets handed over; 0 when none waits.
  size_t SendSome(size_t bytes = 0);
  bool Waiting() const { return FCount.load(std::memory_order_acquire) > 0; }
  // What waits now, at its real cost.
  int64_t Held() const { return FHeld.load(std::memory_order_relaxed); }
  const std::atomic<int64_t>* HeldCounter() const { return &FHeld; }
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
  void DropLine(const TReturnRule& rule, const plat::TLostRule::TPacket& packet) const;
  void Count(int64_t delta);

  TMainForm& FForm;
  const int64_t FLimit;
  std::mutex FLock;  // a leaf
  std::deque<TPending> FPending;  // FLock
  // The waiting returns of shared packets, by packet and rule.
  std::map<std::pair<const void*, const TReturnRule*>, TPending*> FByPacket;  // FLock
  std::atomic<size_t> FCount{0};
  std::atomic<int64_t> FHeld{0};  // changed under FLock
};
