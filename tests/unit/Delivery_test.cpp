// The delivery algorithms against a stand-in for the server, so that every
// state of a recipient and every failure can be set up: the Deliver family's
// common algorithm under each member's rule, chat and read receipts from the
// gateway, and the local relay of chat, file data and MSG_6001.
#include "server/Delivery.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "server/LocalRelay.h"
#include "server/Msg_SvrConst.h"
#include "support/Recipients.h"

using namespace testing_support;

namespace {

// What a write said should become of its packet if the connection lost it.
struct LossNote {
  // Null when a lost packet is not to go back, as with file data.
  const plat::TLostRule* Rule;
  // The packet as it was received, not the copy that was written; the return is rebuilt from it
  // with a new list.
  TBytes Payload;
  std::string Id;
};

struct FakePeer {
  // The defaults describe a recipient that can be served, so a test sets only what it wants to go
  // wrong.
  bool Connected = true, LoggedOut = false, Stopped = false, FailWrite = false;
  std::vector<TBytes> Got;
  // Filled before a failing write raises, so its length counts the attempts, while Got and Losses
  // grow only with writes that succeed.
  std::vector<bool> Marked;  // per write: was the cell handed on
  std::vector<LossNote> Losses;  // per write
};

// The server as the algorithms see it.
struct FakeSite {
  using TPeer = FakePeer*;

  // A map keeps its elements in place when others are added, so the pointers that Find hands out
  // and the one in Sender stay valid.
  std::map<std::string, FakePeer> Peers;
  std::string FailFind;  // a look-up of this ID raises
  bool FailReturn = false;
  FakePeer* Sender = nullptr;
  std::vector<TBytes> Returned;
  std::vector<std::string> Lines;

  // Raises only for the exact text of FailFind, before trimming. The look-up itself trims, so " u1
  // " finds "u1". The empty ID is treated as not found even if a peer was entered under it.
  TPeer Find(const std::string& id) {
    if (!FailFind.empty() && id == FailFind) throw std::runtime_error("find failed");
    auto it = Peers.find(plat::Trim(id));
    return it == Peers.end() || it->first.empty() ? nullptr : &it->second;
  }
  static bool Stopped(TPeer p) { return p->Stopped; }
  static bool Connected(TPeer p) { return p->Connected; }
  static bool LoggedOut(TPeer p) { return p->LoggedOut; }
  bool IsSender(TPeer p) const { return p == Sender; }
  // The packet arrives as several spans, which are joined here so that the tests can compare whole
  // packets whatever way it was split. The cell is only checked for null and never marked, which
  // is why it stays empty throughout these tests.
  static void Write(TPeer p, const plat::TOutPacket& packet, TSuspectCell* cell) {
    p->Marked.push_back(cell != nullptr);
    if (p->FailWrite) throw std::runtime_error("write failed");
    TBytes bytes;
    for (int i = 0; i < packet.Count; ++i)
      bytes.insert(bytes.end(), packet.Spans[i].Data, packet.Spans[i].Data + packet.Spans[i].Size);
    p->Got.push_back(std::move(bytes));
    const auto& payload = packet.Payload;
    p->Losses.push_back({packet.Rule, TBytes(payload.Data, payload.Data + payload.Size),
                         std::string(packet.Id)});
  }
  // Raises before anything is noted, so a failed return leaves Returned empty. The bytes are
  // copied because the tests look at them after the call.
  void Return(const uint8_t* bytes, uint32_t n) {
    if (FailReturn) throw std::runtime_error("queue failed");
    Returned.emplace_back(bytes, bytes + n);
  }
  void Log(const std::string& line) { Lines.push_back(line); }

  // Creates the peer if it is not there yet, so the bare statement site["u1"] is enough to make a
  // recipient present. Asking for an absent one in this way would make it present too.
  FakePeer& operator[](const std::string& id) { return Peers[id]; }
};

using delivery::TDeliverRule;

// What tells the members of the common algorithm apart, as each should behave.
enum class Back { Nothing, List, ListPlus };
struct Member {
  const char* Name;
  const TDeliverRule& Rule;
  uint32_t Cmd;
  // Reading and rebuilding go by this layout: it holds the size of the head and the places of the
  // length fields for the parts and the list.
  const THeadLayout& Layout;  // where recipients look for the list
  // A skipped recipient is neither written to nor returned. Watched means that the cell is handed
  // on to the write; AlwaysCopy means that even a single recipient gets a rebuilt packet.
  bool SkipsStopped, SkipsLoggedOut, Watched, AlwaysCopy;
  // List sends back the undelivered IDs, each closed by a bar; ListPlus adds one more bar, so
  // "ghost|" becomes "ghost||".
  Back Returns;
  const char* LoopLine;    // for a failed look-up of "boom"; nullptr: raises
  const char* ReturnLine;  // for a failed return; nullptr: raises (or no return)
};

const char* const kSendFail = "o Work : Send Fail :boom";
// Names the undelivered list, whereas kLastId below names the last ID looked up. For "ghost|u1|"
// with ghost absent, the first ends in "ghost|" and the second in "u1".
const char* const kUndelivered = "o Work : GateWayTCPClient Send Fail :ghost|";
const char* const kLastId = "o Work : GateWayTCPClient Send Fail :u1";

// The order of the entries is part of the contract: the test of misfitting lengths picks the
// packet name for its log line by the same index.
const std::vector<Member>& Members() {
  static const std::vector<Member> members = {
      {"iljung", delivery::IljungData, ILJUNG_WRITEDATA, layouts::Iljung, false, false, false,
       false, Back::ListPlus, nullptr, nullptr},
      {"notes", delivery::NotesMsg, NOTES_MSG, layouts::Notes, false, false, false, false,
       Back::ListPlus, nullptr, nullptr},
      {"linkage", delivery::LinkageMsg, LINKAGE_MSG, layouts::LinkMsg, false, true, true, false,
       Back::ListPlus, nullptr, nullptr},
      {"http", delivery::HttpMsg, HTTP_MSG, layouts::LinkMsg, true, false, false, false,
       Back::ListPlus, nullptr, nullptr},
      {"mssql", delivery::MssqlMsg, MSSQL_MSG, layouts::LinkMsg, true, false, false, false,
       Back::ListPlus, nullptr, nullptr},
      {"oracle", delivery::OracleMsg, ORACLE_MSG, layouts::LinkMsg, true, false, false, false,
       Back::ListPlus, nullptr, nullptr},
      {"6001", delivery::Msg6001, MSG_6001, layouts::Msg6001, false, true, true, false, Back::List,
       kSendFail, kUndelivered},
      {"poll", delivery::PollSend, MSG_POLLSEND, layouts::PollSend, false, false, false, false,
       Back::List, kSendFail, kLastId},
      {"poll answer", delivery::PollSelect, MSG_POLLSELECT, layouts::PollSelect, false, false,
       false, false, Back::List, kSendFail, kUndelivered},
      {"message", delivery::WriteData, MSG_WRITEDATA, layouts::WriteData, false, true, true, false,
       Back::List, "o GateWay : Send Message Fail :boomMessage : find failed",
       "o GateWay : GateWayTCPClient Send Message Fail :u1 Message : queue failed"},
      {"board", delivery::BoardMessage, BOARD_READMESSAGE_4055, layouts::Board, false, false, false,
       true, Back::ListPlus, kSendFail, kLastId},
      {"4054", delivery::Msg4054, MSG_4054, layouts::Msg4054, false, false, false, true,
       Back::ListPlus, kSendFail, kLastId},
      {"file data", delivery::FileData, MSG_FILEDATA, layouts::FileData, false, true, true, false,
       Back::Nothing, kSendFail, nullptr},
  };
  return members;
}

// The same five parts are offered for every member, although the layouts differ in how many parts
// they have.
TBytes PacketFor(const Member& m, const std::string& list) {
  return Stamped(m.Cmd, m.Layout, {"first", "second part", "3", "iv", "5th"}, list);
}

std::string Returned(const Member& m, const std::string& undelivered) {
  return m.Returns == Back::ListPlus ? undelivered + "|" : undelivered;
}

void DeliverAs(FakeSite& site, const Member& m, const TBytes& packet, TSuspectCell* cell) {
  delivery::Deliver(site, m.Rule, packet.data(), TPacketHeader::Read(packet.data()), cell);
}

// ---------------------------------------------------------------- common algorithm

// Every state a listed recipient can be in, in one list: a copy naming only
// itself to each reachable one, and the not-found and failed ones back in
// one packet.
TEST(DeliverFamily, EachRecipientItsOwnCopyAndTheRestBackInOnePacket) {
  // The whole list runs for each member, so a changed flag in one rule shows up under that
  // member's name.
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.Name);
    FakeSite site;
    site["u1"];
    site["u2"].Connected = false;
    site["u3"].LoggedOut = true;
    site["u4"].Stopped = true;
    site["u5"].FailWrite = true;
    site["u6"];
    // Seven named items and an empty one between the last two bars. The blanks around u1 must not
    // stop it from being found, and its copy names it trimmed, as "u1|".
    const TBytes packet = PacketFor(m, "ghost| u1 |u2|u3|u4|u5|u6||");
    TSuspectCell cell;
    DeliverAs(site, m, packet, &cell);

    // A served recipient has exactly one packet, rebuilt with a list of its own ID alone, and its
    // write got the cell only if the member is watched.
    auto expectCopy = [&](const std::string& id, bool expected) {
      const FakePeer& p = site[id];
      if (!expected) {
        EXPECT_TRUE(p.Got.empty()) << id;
        return;
      }
      ASSERT_EQ(p.Got.size(), 1u) << id;
      EXPECT_EQ(p.Got[0], RebuiltAs(packet, m.Layout, id + "|")) << id;
      EXPECT_EQ(p.Marked, std::vector<bool>{m.Watched}) << id;
    };
    expectCopy("u1", true);
    expectCopy("u2", false);
    expectCopy("u3", !m.SkipsLoggedOut);
    expectCopy("u4", !m.SkipsStopped);
    expectCopy("u6", true);
    // The failed write does not end the loop: u6 behind it is still served, and u5 joins the IDs
    // that go back.
    EXPECT_EQ(site["u5"].Marked.size(), 1u);  // tried, failed

    if (m.Returns == Back::Nothing) {
      EXPECT_TRUE(site.Returned.empty());
    } else {
      // The empty item is not found either: it comes back as a lone "|".
      ASSERT_EQ(site.Returned.size(), 1u);
      // ghost was not found, u5 failed and the empty item adds its bar, which makes "ghost|u5||";
      // ListPlus turns that into "ghost|u5|||". The disconnected u2 and any skipped u3 or u4 are
      // left out.
      EXPECT_EQ(site.Returned[0], RebuiltAs(packet, m.Layout, Returned(m, "ghost|u5||")));
    }
    EXPECT_TRUE(site.Lines.empty());
    EXPECT_TRUE(cell.Waiting().empty());

    // Copies their connections lose go back, for every recipient that lost
    // the packet, in one packet rebuilt from the one received.
    const LossNote& lost = site["u6"].Losses.at(0);
    if (m.Returns == Back::Nothing) {
      EXPECT_EQ(lost.Rule, nullptr);
      continue;
    }
    EXPECT_EQ(lost.Rule, &m.Rule);
    // Although u6 was sent a copy naming only itself, the note keeps the full packet, so one
    // return can be built for several recipients that lost it.
    EXPECT_EQ(lost.Payload, packet);
    EXPECT_EQ(lost.Id, "u6");
    FakeSite back;
    delivery::ReturnLost(back, m.Rule, lost.Payload.data(), lost.Payload.size(), "u1|u6|");
    EXPECT_EQ(back.Returned,
              std::vector<TBytes>{RebuiltAs(packet, m.Layout, Returned(m, "u1|u6|"))});
  }
}

TEST(DeliverFamily, OneRecipientGetsThePacketAsReceivedButBoardAnd4054ACopy) {
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.Name);
    FakeSite site;
    site["u1"];
    const TBytes packet = PacketFor(m, "u1 |");
    DeliverAs(site, m, packet, nullptr);
    ASSERT_EQ(site["u1"].Got.size(), 1u);
    // With one recipient the received bytes go out unchanged, including the blank in "u1 |". A
    // member with AlwaysCopy rebuilds the list and thereby drops the blank.
    EXPECT_EQ(site["u1"].Got[0], m.AlwaysCopy ? RebuiltAs(packet, m.Layout, "u1|") : packet);
    EXPECT_TRUE(site.Returned.empty());

    // Alone and not here, or alone and its write failing: back alone.
    for (bool here : {false, true}) {
      // First round: "gone" is unknown. Second round: it is present but its write raises. Both
      // must end in the same return.
      FakeSite other;
      if (here) other["gone"].FailWrite = true;
      const TBytes single = PacketFor(m, "gone|");
      DeliverAs(other, m, single, nullptr);
      if (m.Returns == Back::Nothing) {
        EXPECT_TRUE(other.Returned.empty());
      } else {
        ASSERT_EQ(other.Returned.size(), 1u);
        EXPECT_EQ(other.Returned[0], RebuiltAs(single, m.Layout, Returned(m, "gone|")));
        // With the extra separator the return is one byte longer than the packet.
        EXPECT_EQ(other.Returned[0].size(), single.size() + (m.Returns == Back::ListPlus));
      }
    }
  }
}

TEST(DeliverFamily, ListsThatNameNobodyOrStopEarly) {
  struct Case {
    std::string List;
    std::vector<std::string> Served;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"u1", {}},                            // no closing bar: nobody
      {"u1|u2", {"u1"}},                     // u2 has no bar: neither served nor returned
      {std::string("u1|\0u2|", 7), {"u1"}},  // the list ends at a NUL
  };
  for (const Member& m : Members()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(m.Name) + " '" + c.List + "'");
      FakeSite site;
      site["u1"];
      site["u2"];
      DeliverAs(site, m, PacketFor(m, c.List), nullptr);
      // Only u1 is served in any of these cases, so the number of names in Served is also the
      // number of packets it must get.
      EXPECT_EQ(site["u1"].Got.size(), c.Served.size());
      EXPECT_TRUE(site["u2"].Got.empty());
      EXPECT_TRUE(site.Returned.empty());
      EXPECT_TRUE(site.Lines.empty());
    }
  }
}

TEST(DeliverFamily, FailureInTheLoopOrTheReturn) {
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.Name);
    // The look-up of "boom" fails: u2 is never visited.
    FakeSite site;
    site["u1"];
    site["u2"];
    site.FailFind = "boom";
    // ghost is collected and u1 served before the look-up of boom raises, which leaves u2
    // unvisited.
    const TBytes packet = PacketFor(m, "ghost|u1|boom|u2|");
    if (!m.LoopLine) {
      // Without a line of its own the member lets the exception out, and the return is lost with
      // it: ghost, already collected, does not go back.
      EXPECT_THROW(DeliverAs(site, m, packet, nullptr), std::runtime_error);
      EXPECT_TRUE(site.Returned.empty());
    } else {
      // Here the exception is caught and logged, and what was collected up to then is still
      // returned. Only ghost is in it; boom and u2 are not.
      DeliverAs(site, m, packet, nullptr);
      EXPECT_EQ(site.Lines, std::vector<std::string>{m.LoopLine});
      if (m.Returns == Back::Nothing) {
        EXPECT_TRUE(site.Returned.empty());
      } else {
        ASSERT_EQ(site.Returned.size(), 1u);
        EXPECT_EQ(site.Returned[0], RebuiltAs(packet, m.Layout, Returned(m, "ghost|")));
      }
    }
    EXPECT_EQ(site["u1"].Got.size(), 1u);
    EXPECT_TRUE(site["u2"].Got.empty());

    // The return fails.
    FakeSite back;
    back["u1"];
    back.FailReturn = true;
    // ghost is needed to cause a return at all; u1 behind it becomes the last ID looked up, which
    // some of the lines name.
    const TBytes second = PacketFor(m, "ghost|u1|");
    if (m.Returns != Back::Nothing && !m.ReturnLine) {
      EXPECT_THROW(DeliverAs(back, m, second, nullptr), std::runtime_error);
    } else {
      DeliverAs(back, m, second, nullptr);
      if (m.ReturnLine)
        EXPECT_EQ(back.Lines, std::vector<std::string>{m.ReturnLine});
      else
        EXPECT_TRUE(back.Lines.empty());
    }
    // The return comes after the loop, so its failure takes nothing away from the recipient
    // already served.
    EXPECT_EQ(back["u1"].Got.size(), 1u);
  }
}

// Size below the head, lengths negative or beyond Size: one line, nothing
// else, and nothing read or written outside the packet (the sanitizers
// watch that).
TEST(DeliverFamily, PacketWhoseLengthsDoNotFitIsDroppedWithOneLine) {
  // Must stay in the order of Members(), which supplies the command and layout for the same index.
  const std::vector<std::string> names = {
      "ILJUNG_WRITEDATA",  "NOTES_MSG", "LINKAGE_MSG",  "HTTP_MSG",       "MSSQL_MSG",
      "ORACLE_MSG",        "MSG_6001",  "MSG_POLLSEND", "MSG_POLLSELECT", "MSG_WRITEDATA",
      "BOARD_READMESSAGE", "MSG_4054",  "MSG_FILEDATA"};
  for (size_t i = 0; i < Members().size(); ++i) {
    const Member& m = Members()[i];
    SCOPED_TRACE(m.Name);
    const TBytes good = PacketFor(m, "u1|");
    std::vector<TBytes> bad;
    bad.push_back(TBytes(good.begin(), good.begin() + m.Layout.HeadSize - 1));  // below the head
    TBytes longList = good;
    // The list "u1|" is 3 bytes long and ends the packet, so a stated length of 4 reaches one byte
    // past it.
    rec::PutI32(longList.data(), m.Layout.ListField, 4);  // one byte beyond Size
    bad.push_back(longList);
    TBytes negative = good;
    rec::PutI32(negative.data(), m.Layout.ListField, -1);
    bad.push_back(negative);
    if (m.Layout.PartCount > 0) {
      TBytes part = good;
      rec::PutI32(part.data(), m.Layout.PartFields[m.Layout.PartCount - 1], -3);
      bad.push_back(part);
      part = good;
      // The largest signed 32-bit value: adding a further length to it in 32 bits would overflow,
      // and the sum could then seem to fit.
      rec::PutI32(part.data(), m.Layout.PartFields[0], 0x7FFFFFFF);
      bad.push_back(part);
    }
    for (TBytes& p : bad) {
      // The header gets the real size of the bytes, which matters for the shortened packet. What
      // is refused is then the fit of head and lengths, not a header that disagrees with the
      // buffer.
      p = WithSize(p, static_cast<uint32_t>(p.size()));
      FakeSite site;
      site["u1"];
      DeliverAs(site, m, p, nullptr);
      EXPECT_EQ(site.Lines,
                std::vector<std::string>{"o GateWay : ADMIN " + names[i] +
                                         " Packet Size Fail Cmd = " + std::to_string(m.Cmd) +
                                         " Size = " + std::to_string(p.size())});
      EXPECT_TRUE(site["u1"].Got.empty());
      EXPECT_TRUE(site.Returned.empty());
    }
  }
}

// File data: the list lies behind the first two parts whatever the field at
// 444 says; copies and returns carry it there and carry the field unchanged.
TEST(DeliverFamily, FileDataListStaysBehindTheFirstTwoParts) {
  TBytes packet = Stamped(MSG_FILEDATA, layouts::FileData, {"name", "chunk"}, "u1|u2|");
  rec::PutI32(packet.data(), 444, 9);  // a third length the file-data path never counts
  FakeSite site;
  site["u1"];
  site["u2"];
  delivery::Deliver(site, delivery::FileData, packet.data(), TPacketHeader::Read(packet.data()),
                    nullptr);
  ASSERT_EQ(site["u2"].Got.size(), 1u);
  const TBytes& copy = site["u2"].Got[0];
  // Head of 452 bytes, "name" with 4 and "chunk" with 5 put the list at 461, and the copy with
  // "u2|" is 464 long. Counting the 9 from offset 444 would put the list at 470, beyond the 467
  // bytes received.
  const size_t start = 452 + 4 + 5;
  EXPECT_EQ(copy.size(), start + 3);
  EXPECT_EQ(std::string(copy.begin() + start, copy.end()), "u2|");
  EXPECT_EQ(rec::GetI32(copy.data(), 444), 9);
  EXPECT_EQ(rec::GetI32(copy.data(), 448), 3);
}

// ---------------------------------------------------------------- chat and read receipts

TEST(DeliverChat, WholePacketToEachRecipientHereAndTheAbsentOnesLogged) {
  FakeSite site;
  site["u1"];
  site["u2"].Connected = false;
  site["u3"].LoggedOut = true;
  site["u4"].FailWrite = true;
  site["u5"];
  const TBytes packet =
      Stamped(CHAT_DATA_2010, layouts::Chat, {"entry", "content"}, "u1|ghost|u2|u3|u4|u5|");
  TSuspectCell cell;
  delivery::DeliverChat(site, packet.data(), TPacketHeader::Read(packet.data()), &cell);
  for (const char* id : {"u1", "u5"}) {
    // Chat is not rebuilt: both get the full packet with the complete list. That u5 has it also
    // shows that the failed write to u4 did not end the loop.
    EXPECT_EQ(site[id].Got, std::vector<TBytes>{packet}) << id;
    EXPECT_EQ(site[id].Marked, std::vector<bool>{true}) << id;
  }
  EXPECT_TRUE(site["u2"].Got.empty());
  EXPECT_TRUE(site["u3"].Got.empty());
  // Only an ID that is not found gets a line. The disconnected, the logged-out and the failed
  // recipient are passed over in silence, and chat returns nothing to the gateway.
  EXPECT_EQ(site.Lines,
            std::vector<std::string>{"o Work : Admin Send Chat Message Not Find  :ghost"});
  EXPECT_TRUE(site.Returned.empty());

  FakeSite failing;
  failing["u1"];
  failing["u2"];
  failing.FailFind = "boom";
  const TBytes second = Stamped(CHAT_DATA, layouts::Chat, {"e", "c"}, "u1|boom|u2|");
  delivery::DeliverChat(failing, second.data(), TPacketHeader::Read(second.data()), nullptr);
  // The failed look-up ends the loop after u1, and the line joins the ID and the error text
  // without a blank between them.
  EXPECT_EQ(failing.Lines, std::vector<std::string>{
                               "o GateWay : Send Chat Message Fail :boomMessage : find failed"});
  EXPECT_EQ(failing["u1"].Got.size(), 1u);
  EXPECT_TRUE(failing["u2"].Got.empty());

  FakeSite broken;
  broken["u1"];
  TBytes shortChat = WithSize(TBytes(second.begin(), second.begin() + 100), 100);
  delivery::DeliverChat(broken, shortChat.data(), TPacketHeader::Read(shortChat.data()), nullptr);
  EXPECT_EQ(broken.Lines,
            std::vector<std::string>{
                "o GateWay : ADMIN CHAT_DATA Packet Size Fail Cmd = 2003 Size = 100"});
}

TBytes Receipt(uint32_t size, const std::string& target) {
  // The buffer starts with at least the full record size, so that the target ID can be written
  // inside it even for a short receipt; the cut to the wanted size comes last.
  TBytes p(std::max<size_t>(size, TConfirmMsgPacket::SizeOf), 0);
  // Setting the lowest bit keeps each filler byte from being 0, so bytes that were dropped and
  // replaced by zeros cannot pass for the original ones.
  for (size_t i = 8; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i | 1);
  TPacketHeader{MSG_CONFIRMMSG, size}.Write(p.data());
  rec::PutText(p.data(), TConfirmMsgPacket::TargetID, TConfirmMsgPacket::TargetIDWidth, target);
  p.resize(size);
  return p;
}

TEST(DeliverConfirm, ToItsTargetHereElseBackWith136Bytes) {
  struct Case {
    const char* Name;
    uint32_t Size;
    std::string Target;
    bool Here, Connected, LoggedOut, FailWrite, FailReturn;
    size_t Written;  // bytes the target gets, 0 for none
    bool Back;
  };
  // A receipt goes back only if its target is unknown or the write to it fails. A target that is
  // present but disconnected or logged out, and an empty target, end it without a return. The last
  // case shows that a failing return is swallowed.
  const std::vector<Case> cases = {
      {"here", 136, "t", true, true, false, false, false, 136, false},
      {"here, shorter", 120, "t", true, true, false, false, false, 120, false},
      {"here, longer: cut to 136", 200, "t", true, true, false, false, false, 136, false},
      {"not here", 136, "t", false, true, false, false, false, 0, true},
      {"not here, shorter: rest zero", 110, "t", false, true, false, false, false, 0, true},
      {"write fails", 136, "t", true, true, false, true, false, 0, true},
      {"not connected", 136, "t", true, false, false, false, false, 0, false},
      {"logged out", 136, "t", true, true, true, false, false, 0, false},
      {"no target", 136, "", false, true, false, false, false, 0, false},
      {"return fails", 136, "t", false, true, false, false, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeSite site;
    if (c.Here) {
      FakePeer& t = site["t"];
      t.Connected = c.Connected;
      t.LoggedOut = c.LoggedOut;
      t.FailWrite = c.FailWrite;
    }
    site.FailReturn = c.FailReturn;
    const TBytes packet = Receipt(c.Size, c.Target);
    TSuspectCell cell;
    EXPECT_NO_THROW(
        delivery::DeliverConfirm(site, packet.data(), TPacketHeader::Read(packet.data()), &cell));

    // The receipt brought to 136 bytes, as a return carries it: from 110 bytes it gains 26 zeros,
    // from 200 it loses the last 64.
    TBytes record = packet;
    record.resize(136, 0);
    if (c.Written) {
      ASSERT_EQ(site["t"].Got.size(), 1u);
      TBytes expected(record.begin(), record.begin() + static_cast<ptrdiff_t>(c.Written));
      // Only the cut receipt needs a new size in its header, since 200 would no longer be true. A
      // receipt of 120 bytes is written with its own length and header.
      if (c.Size > 136) expected = WithSize(expected, 136);
      EXPECT_EQ(site["t"].Got[0], expected);
      EXPECT_EQ(site["t"].Marked, std::vector<bool>{true});
      // Should its connection lose it, the whole record goes back.
      const LossNote& lost = site["t"].Losses.at(0);
      EXPECT_EQ(lost.Rule, &delivery::ReceiptReturn);
      FakeSite back;
      delivery::ReturnReceipt(back, lost.Payload.data(), lost.Payload.size());
      // What goes back is the full record of 136 bytes, even if the target was written only 120.
      EXPECT_EQ(back.Returned, std::vector<TBytes>{WithSize(record, 136)});
    } else if (c.Here) {
      EXPECT_TRUE(site["t"].Got.empty());
    }
    if (c.Back) {
      EXPECT_EQ(site.Returned, std::vector<TBytes>{WithSize(record, 136)});
    } else {
      EXPECT_TRUE(site.Returned.empty());
    }
    EXPECT_TRUE(site.Lines.empty());
  }
}

// ---------------------------------------------------------------- local relay

struct LocalMember {
  const char* Name;
  const relay::TLocalRule& Rule;
  uint32_t Cmd;
  const THeadLayout& Layout;
  // SkipsSender keeps a client from getting its own packet back; file data has it off, so a sender
  // that is on the list receives it too.
  bool SkipsLoggedOut, SkipsSender;
  const char* FailLine;
};

TEST(LocalRelay, AsReceivedToEachRecipientHereAndOneCopyToTheGateway) {
  const std::vector<LocalMember> members = {
      {"chat", relay::ChatData, CHAT_DATA, layouts::Chat, true, true,
       "o Work : Send Chat Message Fail :boomMessage : find failed"},
      {"file data", relay::FileData, MSG_FILEDATA, layouts::FileData, false, false,
       "o Error : Send Fail :boom"},
      {"6001", relay::Msg6001, MSG_6001, layouts::Msg6001, false, true,
       "o Error : Send Fail :boom"},
  };
  for (const LocalMember& m : members) {
    SCOPED_TRACE(m.Name);
    FakeSite site;
    site["u1"];
    site["u2"].Connected = false;
    site["u3"].LoggedOut = true;
    site["u5"].FailWrite = true;
    site["me"];
    // Points into the site's own map, because IsSender compares addresses and not IDs.
    site.Sender = &site["me"];
    TBytes packet = Stamped(m.Cmd, m.Layout, {"one", "two"}, "u1|ghost|u2| u3 |me|u5||");
    if (m.Cmd == MSG_FILEDATA) rec::PutI32(packet.data(), 444, 77);  // never counted
    // Kept aside because RelayLocal is handed the packet itself; the comparisons below then do not
    // depend on what it leaves there.
    const TBytes sent = packet;
    TListPlace place;
    ASSERT_TRUE(LocateList(m.Layout, packet.data(), packet.size(), place));
    const std::string list = ReadList(packet.data(), place);
    // The last argument is the number of items, one for each bar: 7 here with the empty one at the
    // end, and 4 for the second packet. The place and the text of the list are worked out by the
    // caller.
    relay::RelayLocal(site, m.Rule, packet, place, list, 7);

    EXPECT_EQ(site["u1"].Got, std::vector<TBytes>{sent});
    // The local relay hands on no cell, so its writes are not watched, unlike those of some
    // members of the Deliver family.
    EXPECT_EQ(site["u1"].Marked, std::vector<bool>{false});
    EXPECT_TRUE(site["u2"].Got.empty());
    EXPECT_EQ(site["u3"].Got.size(), m.SkipsLoggedOut ? 0u : 1u);
    EXPECT_EQ(site["me"].Got.size(), m.SkipsSender ? 0u : 1u);
    ASSERT_EQ(site.Returned.size(), 1u);
    // Not found, failed and empty items are collected into one packet, with no extra bar added at
    // the end. The disconnected u2, a skipped u3 and a skipped sender are not among them.
    EXPECT_EQ(site.Returned[0], RebuiltAs(sent, m.Layout, "ghost|u5||"));
    EXPECT_TRUE(site.Lines.empty());
    // Recipients whose connections lose the packet go back in one copy.
    const LossNote& lost = site["u1"].Losses.at(0);
    EXPECT_EQ(lost.Rule, &m.Rule);
    EXPECT_EQ(lost.Payload, sent);
    EXPECT_EQ(lost.Id, "u1");
    FakeSite back;
    // The loss note holds the packet with its full original list; the return replaces that list by
    // the IDs given here.
    relay::ReturnLost(back, m.Rule, lost.Payload.data(), lost.Payload.size(), "u1|u3|");
    EXPECT_EQ(back.Returned, std::vector<TBytes>{RebuiltAs(sent, m.Layout, "u1|u3|")});

    // A failure outside a write ends the loop; what was collected still goes.
    FakeSite failing;
    failing["u1"];
    failing["u2"];
    failing.FailFind = "boom";
    TBytes second = Stamped(m.Cmd, m.Layout, {"a", "b"}, "ghost|u1|boom|u2|");
    const TBytes secondSent = second;
    ASSERT_TRUE(LocateList(m.Layout, second.data(), second.size(), place));
    relay::RelayLocal(failing, m.Rule, second, place, ReadList(second.data(), place), 4);
    EXPECT_EQ(failing.Lines, std::vector<std::string>{m.FailLine});
    EXPECT_EQ(failing["u1"].Got.size(), 1u);
    EXPECT_TRUE(failing["u2"].Got.empty());
    // Only ghost was collected before the look-up of boom failed. u1 had its packet already, and
    // neither boom nor the unvisited u2 is sent on to the gateway.
    EXPECT_EQ(failing.Returned, std::vector<TBytes>{RebuiltAs(secondSent, m.Layout, "ghost|")});
  }
}

}  // namespace
