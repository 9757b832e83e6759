// Delivery of gateway packets to the users connected here: the one common
// algorithm of the Deliver family, driven by a rule per member, and the two
// members that go their own way (chat and read receipts).
//
// All of it runs on the gateway dispatcher thread, one packet at a time. The
// packet holds header.Size bytes (the reader reads exactly that) and is never
// changed. TSite is TServerSite (DeliverySite.h) or a test's stand-in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "DeliverySite.h"
#include "LostReturns.h"
#include "Msg_SvrRecord.h"
#include "RecipientPacket.h"
#include "platform/SharedBytes.h"
#include "shared/LogValue.h"

namespace delivery {

using relay::TRebuild;

// What goes back to the gateway: nothing, the undelivered list, or that
// list with one more "|".
enum class TReturn : uint8_t { Nothing, List, ListAndSeparator };
// A failure in the recipient loop outside the write: leaves the member, or
// one of two lines and the loop ends.
enum class TLoopFail : uint8_t { Raise, SendFail, SendMessageFail };
// A failure of the return: leaves the member, or one of three lines.
enum class TReturnFail : uint8_t { Raise, UndeliveredLine, LastIdLine, SendMessageLine };

// A member of the common algorithm; also the rule for a copy that its
// recipient's connection lost, which goes back like a failed write.
struct TDeliverRule : TReturnRule {
  TDeliverRule(const char* name, const THeadLayout* layout, TRebuild rebuild, bool skipStopped,
               bool skipLoggedOut, bool watched, bool alwaysRebuild, TReturn returns,
               TLoopFail loopFail, TReturnFail returnFail)
      : Name(name), Layout(layout), Rebuild(rebuild), SkipStopped(skipStopped),
        SkipLoggedOut(skipLoggedOut), Watched(watched), AlwaysRebuild(alwaysRebuild),
        Returns(returns), LoopFail(loopFail), ReturnFail(returnFail) {}
  void Send(TMainForm& form, const uint8_t* packet, size_t size,
            const std::string& ids) const override;
  std::string SenderOf(const uint8_t* packet, size_t size) const override {
    return ::SenderOf(*Layout, packet, size);
  }

  const char* Name;           // in the line of a packet whose lengths do not fit
  const THeadLayout* Layout;  // where the list lies
  TRebuild Rebuild;           // on the same layout
  bool SkipStopped;           // tested before Connected
  bool SkipLoggedOut;         // tested after Connected
  bool Watched;               // writes under the write marker
  bool AlwaysRebuild;         // also a single recipient gets a rebuilt copy
  TReturn Returns;
  TLoopFail LoopFail;
  TReturnFail ReturnFail;
};

// The thirteen members of the common algorithm.
extern const TDeliverRule IljungData, NotesMsg, LinkageMsg, HttpMsg, MssqlMsg, OracleMsg, Msg6001,
    PollSend, PollSelect, WriteData, BoardMessage, Msg4054, FileData;

// A read receipt that its target's connection lost goes back whole.
struct TReceiptReturn : TReturnRule {
  TReceiptReturn() : TReturnRule(/*merges=*/false) {}
  void Send(TMainForm& form, const uint8_t* packet, size_t size,
            const std::string& ids) const override;
  std::string SenderOf(const uint8_t* packet, size_t size) const override {
    if (size < TConfirmMsgPacket::SendID + TConfirmMsgPacket::SendIDWidth) return {};
    return rec::GetText(packet, TConfirmMsgPacket::SendID, TConfirmMsgPacket::SendIDWidth);
  }
};
extern const TReceiptReturn ReceiptReturn;

// The line for a gateway packet whose Size cannot hold its head, parts and
// list; the packet is dropped.
inline std::string SizeFailLine(const char* name, const TPacketHeader& header) {
  return std::string("o GateWay : ADMIN ") + name +
         " Packet Size Fail Cmd = " + std::to_string(header.Cmd) +
         " Size = " + std::to_string(header.Size);
}

// The one rebuild buffer of a call: allocated when first needed, of a fixed
// room that every rebuild is checked against.
class TRebuildBuffer {
 public:
  explicit TRebuildBuffer(size_t room) : FRoom(room) {}
  // Rebuilds the packet with list into the buffer; returns the new Size.
  uint32_t Rebuild(TRebuild rebuild, const uint8_t* packet, const TListPlace& place,
                   const std::string& list) {
    if (place.Start + list.size() > FRoom)
      throw std::length_error("rebuilt packet larger than its buffer");
    if (!FBytes) FBytes = std::make_unique_for_overwrite<uint8_t[]>(FRoom);
    return static_cast<uint32_t>(rebuild(packet, FBytes.get(), list));
  }
  const uint8_t* Bytes() const { return FBytes.get(); }

 private:
  size_t FRoom;
  std::unique_ptr<uint8_t[]> FBytes;
};

template <class TSite>
void LogLoopFail(TSite& site, const TDeliverRule& rule, const std::string& id,
                 const std::string& message) {
  if (rule.LoopFail == TLoopFail::SendFail)
    site.Log("o Work : Send Fail :" + LogValue(id));
  else
    site.Log("o GateWay : Send Message Fail :" + LogValue(id) + "Message : " + message);
}

template <class TSite>
void LogReturnFail(TSite& site, const TDeliverRule& rule, const std::string& undelivered,
                   const std::string& lastId, const std::string& message) {
  switch (rule.ReturnFail) {
    case TReturnFail::UndeliveredLine:
      site.Log("o Work : GateWayTCPClient Send Fail :" + LogValue(undelivered));
      break;
    case TReturnFail::LastIdLine:
      site.Log("o Work : GateWayTCPClient Send Fail :" + LogValue(lastId));
      break;
    default:
      site.Log("o GateWay : GateWayTCPClient Send Message Fail :" + LogValue(lastId) +
               " Message : " + message);
      break;
  }
}

// The last ID of a recipient list ("" for an empty one).
inline std::string LastId(const std::string& ids) {
  std::string_view v(ids);
  if (!v.empty() && v.back() == '|') v.remove_suffix(1);
  const size_t bar = v.rfind('|');
  return std::string(bar == std::string_view::npos ? v : v.substr(bar + 1));
}

// Recipients whose copies of the packet (size bytes, as received) their
// connections lost: the writes failed after all, so they go back to the
// gateway in one packet, as the rule returns its undelivered list.
template <class TSite>
void ReturnLost(TSite& site, const TDeliverRule& rule, const uint8_t* packet, size_t size,
                const std::string& ids) {
  TListPlace place;
  if (!LocateList(*rule.Layout, packet, size, place)) return;  // never so written
  try {
    std::string returned = ids;
    if (rule.Returns == TReturn::ListAndSeparator) returned += '|';
    TRebuildBuffer buffer(place.Start + returned.size());
    const uint32_t rebuilt = buffer.Rebuild(rule.Rebuild, packet, place, returned);
    site.Return(buffer.Bytes(), rebuilt);
  } catch (...) {
    if (rule.ReturnFail != TReturnFail::Raise)
      LogReturnFail(site, rule, ids, LastId(ids), relay::CurrentMessage());
  }
}

// The copy of the packet for one recipient: the head with its own list's
// length and Size, the parts as received (shared with every other copy
// should it have to wait), and its list.
struct TCopyFor {
  uint8_t Head[512];  // the largest head is 452 bytes
  plat::TOutPacket Packet;

  TCopyFor(const THeadLayout& layout, const uint8_t* packet, const TListPlace& place,
           const std::string& list, plat::TShareSource& source) {
    const uint32_t n = layout.HeadSize;
    std::memcpy(Head, packet, n);
    rec::PutU32(Head, layout.ListField, static_cast<uint32_t>(list.size()));
    rec::PutU32(Head, 4, static_cast<uint32_t>(place.Start + list.size()));
    Packet.Spans[0] = {Head, n, nullptr};
    Packet.Spans[1] = {packet + n, place.Start - n, &source};
    Packet.Spans[2] = {reinterpret_cast<const uint8_t*>(list.data()), list.size(), nullptr};
    Packet.Count = 3;
  }
};

// The common algorithm: each listed recipient found here gets the packet (as
// received when it is the only one, else a copy naming it alone); the ones
// not found, or whose write failed, go back to the gateway in one packet (a
// copy that its connection loses later, before its client acknowledged it,
// sends its recipient back later, with the others that lost the packet:
// ReturnLost).
template <class TSite>
void Deliver(TSite& site, const TDeliverRule& rule, const uint8_t* packet,
             const TPacketHeader& header, TSuspectCell* cell) {
  TListPlace place;
  if (!LocateList(*rule.Layout, packet, header.Size, place)) {
    site.Log(SizeFailLine(rule.Name, header));
    return;
  }
  const std::string list = ReadList(packet, place);
  const int32_t count = TMainForm::CountSeparators(list, "|");
  if (count == 0) return;

  // Every copy names fewer bytes of recipients than the list, so Size is
  // room enough; the extra separator may need one byte more.
  TRebuildBuffer buffer(header.Size + (rule.Returns == TReturn::ListAndSeparator ? 1 : 0));
  TSuspectCell* const mark = rule.Watched ? cell : nullptr;
  const bool rebuildEach = count > 1 || rule.AlwaysRebuild;
  // The packet, held once by all the copies that have to wait for their
  // clients, and kept for the returns of those their connections lose.
  plat::TShareSource source(packet, header.Size, /*many=*/count > 1);
  std::string undelivered, id, own;
  int32_t position = 0;
  for (int32_t k = 0; k < count; ++k) {
    try {
      typename TSite::TPeer peer = relay::NextRecipient(site, list, place, position, id);
      if (!peer) {
        undelivered += id;
        undelivered += '|';
        continue;
      }
      if (rule.SkipStopped && site.Stopped(peer)) continue;
      if (!site.Connected(peer)) continue;
      if (rule.SkipLoggedOut && site.LoggedOut(peer)) continue;
      try {
        auto lostAs = [&](plat::TOutPacket& out) {
          if (rule.Returns == TReturn::Nothing) return;
          out.Rule = &rule;
          out.Payload = {packet, header.Size, &source};
          out.Id = id;
        };
        if (rebuildEach) {
          own.assign(id);
          own += '|';
          TCopyFor copy(*rule.Layout, packet, place, own, source);
          lostAs(copy.Packet);
          site.Write(peer, copy.Packet, mark);
        } else {
          plat::TOutPacket out = plat::TOutPacket::Bytes(packet, header.Size, &source);
          lostAs(out);
          site.Write(peer, out, mark);
        }
      } catch (...) {
        undelivered += id;
        undelivered += '|';
      }
    } catch (...) {
      if (rule.LoopFail == TLoopFail::Raise) throw;
      LogLoopFail(site, rule, id, relay::CurrentMessage());
      break;
    }
  }

  if (rule.Returns == TReturn::Nothing || undelivered.empty()) return;
  try {
    std::string returned = undelivered;
    if (rule.Returns == TReturn::ListAndSeparator) returned += '|';
    const uint32_t size = buffer.Rebuild(rule.Rebuild, packet, place, returned);
    site.Return(buffer.Bytes(), size);
  } catch (...) {
    if (rule.ReturnFail == TReturnFail::Raise) throw;
    LogReturnFail(site, rule, undelivered, id, relay::CurrentMessage());
  }
}

// Chat: every listed recipient found here gets the packet as received, its
// whole list included; a recipient not found is logged; nothing goes back.
template <class TSite>
void DeliverChat(TSite& site, const uint8_t* packet, const TPacketHeader& header,
                 TSuspectCell* cell) {
  TListPlace place;
  if (!LocateList(layouts::Chat, packet, header.Size, place)) {
    site.Log(SizeFailLine("CHAT_DATA", header));
    return;
  }
  const std::string list = ReadList(packet, place);
  const int32_t count = TMainForm::CountSeparators(list, "|");
  plat::TShareSource source(packet, header.Size, /*many=*/count > 1);  // held once by those that wait
  std::string id;
  int32_t position = 0;
  for (int32_t k = 0; k < count; ++k) {
    try {
      typename TSite::TPeer peer = relay::NextRecipient(site, list, place, position, id);
      if (!peer) {
        site.Log("o Work : Admin Send Chat Message Not Find  :" + LogValue(id));
        continue;
      }
      if (!site.Connected(peer) || site.LoggedOut(peer)) continue;
      try {
        site.Write(peer, plat::TOutPacket::Bytes(packet, header.Size, &source), cell);
      } catch (...) {
        // A chat recipient whose write fails is dropped.
      }
    } catch (...) {
      site.Log("o GateWay : Send Chat Message Fail :" + LogValue(id) +
               "Message : " + relay::CurrentMessage());
      break;
    }
  }
}

// A read receipt that cannot reach its target here goes back to the gateway
// whole, with Size 136.
template <class TSite>
void ReturnReceipt(TSite& site, const uint8_t* packet, size_t size) {
  constexpr size_t kRecord = TConfirmMsgPacket::SizeOf;
  uint8_t record[kRecord] = {};
  std::memcpy(record, packet, std::min(size, kRecord));
  rec::PutU32(record, 4, kRecord);
  try {
    site.Return(record, kRecord);
  } catch (...) {
    // A receipt that cannot go back is dropped without a line.
  }
}

// A read receipt: written to its target when the target is here, else
// returned whole with Size 136 (also when its connection loses it before
// its client acknowledged it). The packet is taken into a 136-byte record; a
// longer one is cut to the record and says so in its Size.
template <class TSite>
void DeliverConfirm(TSite& site, const uint8_t* packet, const TPacketHeader& header,
                    TSuspectCell* cell) {
  constexpr size_t kRecord = TConfirmMsgPacket::SizeOf;
  uint8_t record[kRecord] = {};
  const size_t count = std::min<size_t>(header.Size, kRecord);
  std::memcpy(record, packet, count);
  if (header.Size > kRecord) rec::PutU32(record, 4, kRecord);
  const std::string target =
      rec::GetText(record, TConfirmMsgPacket::TargetID, TConfirmMsgPacket::TargetIDWidth);
  if (target.empty()) return;
  typename TSite::TPeer peer = site.Find(target);
  if (peer) {
    if (!site.Connected(peer) || site.LoggedOut(peer)) return;
    plat::TOutPacket out = plat::TOutPacket::Bytes(record, count);
    out.Rule = &ReceiptReturn;
    out.Payload = {record, kRecord, nullptr};
    out.Id = target;
    try {
      site.Write(peer, out, cell);
      return;
    } catch (...) {
      // Returned below.
    }
  }
  ReturnReceipt(site, record, kRecord);
}

}  // namespace delivery
