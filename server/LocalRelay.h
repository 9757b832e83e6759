// Chat, file data and MSG_6001 from a client: the packet, as received, to
// each listed recipient connected here, and one copy naming the others back
// to the gateway. One algorithm under a rule per command.
//
// Runs on the sender's connection thread. TSite is TServerSite
// (DeliverySite.h), whose Sender is the sending connection, or a test's
// stand-in.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "DeliverySite.h"
#include "LostReturns.h"
#include "Msg_SvrRecord.h"
#include "platform/SharedBytes.h"
#include "shared/LogValue.h"
#include "RecipientPacket.h"

namespace relay {

enum class TFailLine : uint8_t { SendChatMessageFail, SendFail };

// A command's rule; also the rule for a packet that a recipient's
// connection lost, which goes back like a failed write.
struct TLocalRule : TReturnRule {
  TLocalRule(const THeadLayout* layout, TRebuild rebuild, bool skipLoggedOut, bool skipSender,
             TFailLine failLine)
      : Layout(layout), Rebuild(rebuild), SkipLoggedOut(skipLoggedOut), SkipSender(skipSender),
        FailLine(failLine) {}
  void Send(TMainForm& form, const uint8_t* packet, size_t size,
            const std::string& ids) const override;
  std::string SenderOf(const uint8_t* packet, size_t size) const override {
    return ::SenderOf(*Layout, packet, size);
  }

  const THeadLayout* Layout;  // where the list lies
  TRebuild Rebuild;           // the copy for the gateway; nullptr: rebuilt in place
  bool SkipLoggedOut;
  bool SkipSender;
  TFailLine FailLine;  // for a failure outside a write
};

extern const TLocalRule ChatData, FileData, Msg6001;

// The packet (size bytes, its list at place) rebuilt with undelivered as its
// list, back to the gateway. A rule without a rebuild routine (file data)
// rebuilds it in inPlace, the packet's own buffer, when given; the others,
// and a packet that backlogs still hold, in a copy.
template <class TSite>
void ReturnUndelivered(TSite& site, const TLocalRule& rule, const uint8_t* packet, uint32_t size,
                       const TListPlace& place, const std::string& undelivered,
                       uint8_t* inPlace = nullptr) {
  // The undelivered list is never longer than the list it was taken from,
  // so the copy fits in Size bytes.
  if (place.Start + undelivered.size() > size)
    throw std::length_error("rebuilt packet larger than its buffer");
  std::unique_ptr<uint8_t[]> copy;
  uint8_t* target = rule.Rebuild ? nullptr : inPlace;
  if (!target) {
    copy = std::make_unique_for_overwrite<uint8_t[]>(size);
    target = copy.get();
  }
  const auto rebuilt = static_cast<uint32_t>(
      rule.Rebuild ? rule.Rebuild(packet, target, undelivered)
                   : Repack(*rule.Layout, packet, target, undelivered));
  site.Return(target, rebuilt);
}

// Recipients whose connections lost the packet (size bytes, as received)
// before their clients acknowledged it: the writes failed after all, so they
// go back to the gateway in one copy.
template <class TSite>
void ReturnLost(TSite& site, const TLocalRule& rule, const uint8_t* packet, size_t size,
                const std::string& ids) {
  TListPlace at;
  if (!LocateList(*rule.Layout, packet, size, at)) return;  // never so written
  try {
    ReturnUndelivered(site, rule, packet, static_cast<uint32_t>(size), at, ids);
  } catch (...) {
    // As a return that fails at once: nothing more.
  }
}

// The delivery and the return, once the packet (packet.size() bytes, its
// list at place) has been read and counted. The packet is held once by the
// recipients' backlogs that have to keep it; a recipient whose connection
// loses it before its client acknowledged it goes back to the gateway later
// (ReturnLost). from: the sender, for a packet that does not name it.
template <class TSite>
void RelayLocal(TSite& site, const TLocalRule& rule, TBytes& packet, const TListPlace& place,
                const std::string& list, int32_t count, std::string_view from = {}) {
  const auto size = static_cast<uint32_t>(packet.size());
  plat::TShareSource source(packet, /*many=*/count > 1);
  const uint8_t* const bytes = source.Data();
  std::string undelivered, id;
  int32_t position = 0;
  for (int32_t k = 0; k < count; ++k) {
    try {
      typename TSite::TPeer peer = NextRecipient(site, list, place, position, id);
      if (!peer) {
        undelivered += id;
        undelivered += '|';
        continue;
      }
      if (!site.Connected(peer)) continue;
      if (rule.SkipLoggedOut && site.LoggedOut(peer)) continue;
      if (rule.SkipSender && site.IsSender(peer)) continue;
      plat::TOutPacket out = plat::TOutPacket::Bytes(bytes, size, &source);
      out.Rule = &rule;
      out.Payload = out.Spans[0];
      out.Id = id;
      if (rule.Layout->SendID == 0) out.From = from;
      try {
        site.Write(peer, out, nullptr);
      } catch (...) {
        undelivered += id;
        undelivered += '|';
      }
    } catch (...) {
      if (rule.FailLine == TFailLine::SendChatMessageFail)
        site.Log("o Work : Send Chat Message Fail :" + LogValue(id) + "Message : " + CurrentMessage());
      else
        site.Log("o Error : Send Fail :" + LogValue(id));
      break;
    }
  }
  // Bytes that backlogs hold are left as they are.
  if (!undelivered.empty())
    ReturnUndelivered(site, rule, bytes, size, place, undelivered,
                      source.Shared() ? nullptr : packet.data());
}

}  // namespace relay
