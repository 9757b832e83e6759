// The gateway simulator, driven over 127.0.0.1 by raw relay-server links.
#include <gtest/gtest.h>

#include <random>

#include "server/Msg_SvrConst.h"
#include "server/RecipientPacket.h"
#include "support/ServerProcess.h"
#include "support/TestClient.h"
#include "tools/gwsim/GatewaySim.h"
#include "tools/msgclient/ClientPackets.h"

using namespace testing_support;
using gwsim::GatewaySim;

namespace {

TBytes Registration(int32_t seq, const std::string& serverId) {
  TBytes p = NewPacket(ADMIN_SERVER_REGISTER, TServerRegisterPacket::SizeOf);
  rec::PutI32(p.data(), TServerRegisterPacket::ServerSeq, seq);
  rec::PutText(p.data(), TServerRegisterPacket::ServerId, TServerRegisterPacket::ServerIdWidth, serverId);
  rec::PutText(p.data(), TServerRegisterPacket::ListenIp, TServerRegisterPacket::ListenIpWidth, "127.0.0.1");
  rec::PutI32(p.data(), TServerRegisterPacket::ListenPort, 12571);
  rec::PutI32(p.data(), TServerRegisterPacket::Hundred, 100);
  return p;
}

TBytes UserLogin(const std::string& id) {
  TBytes p = NewPacket(ADMIN_USER_LOGIN, TUserLoginPacket::SizeOf);
  rec::PutText(p.data(), TUserLoginPacket::UserID, TUserLoginPacket::UserIDWidth, id);
  return p;
}

TBytes CurState(const std::string& id, int32_t state) {
  TBytes p = NewPacket(MSG_CURSTATE, TCurStatePacket::SizeOf);
  rec::PutI32(p.data(), TCurStatePacket::State, state);
  rec::PutText(p.data(), TCurStatePacket::UserID, TCurStatePacket::UserIDWidth, id);
  return p;
}

// Every head byte that is no length field gets a value of its own, so a copy
// that moves or drops one shows.
void Stamp(TBytes& p, const THeadLayout& layout) {
  auto isField = [&](uint32_t at) {
    for (uint32_t i = 0; i < layout.PartCount; ++i)
      if (at >= layout.PartFields[i] && at < layout.PartFields[i] + 4) return true;
    return at >= layout.ListField && at < layout.ListField + 4;
  };
  for (uint32_t at = TPacketHeader::SizeOf; at < layout.HeadSize; ++at)
    if (!isField(at)) p[at] = static_cast<uint8_t>(at * 7 + 1);
}

TBytes Stamped(uint32_t cmd, const THeadLayout& layout, const std::vector<std::string>& parts,
               const std::string& list) {
  TBytes p = msgclient::RecipientPacket(cmd, layout, parts, list);
  Stamp(p, layout);
  return p;
}

// A relay server's link to the simulator.
struct TRelay {
  TestClient Link;
  size_t Session;
};

class GatewaySimTest : public ::testing::Test {
 protected:
  // Connects and registers; returns once the start answer came.
  TRelay Relay(const std::string& serverId) {
    TestClient link(sim.Port());
    EXPECT_TRUE(link.Send(Registration(static_cast<int32_t>(next), serverId)));
    auto start = link.ReadPacket();
    EXPECT_TRUE(start.has_value());
    EXPECT_TRUE(start && *start == NewPacket(ADMIN_SERVER_START, TPacketHeader::SizeOf));
    return {std::move(link), next++};
  }

  // Logs the user in on the relay's link; returns once the simulator took it.
  void Login(TRelay& relay, const std::string& id) {
    ASSERT_TRUE(relay.Link.Send(UserLogin(id)));
    ASSERT_TRUE(sim.WaitForPacket(relay.Session, ADMIN_USER_LOGIN, 5s).has_value());
  }

  GatewaySim sim;
  size_t next = 0;
};

TEST_F(GatewaySimTest, RegistrationIsKeptAndStartIsSentUnlessSwitchedOff) {
  TRelay a = Relay("S01");
  ASSERT_TRUE(sim.WaitForSessions(1, 5s));
  EXPECT_EQ(sim.Registration(0), Registration(0, "S01"));

  sim.SetAutoStart(false);
  TestClient quiet(sim.Port());
  ASSERT_TRUE(quiet.Send(Registration(1, "S02")));
  ASSERT_TRUE(sim.WaitForSessions(2, 5s));
  EXPECT_EQ(sim.Sent(1).size(), 0u);
  ASSERT_TRUE(sim.Send(1, NewPacket(ADMIN_SERVER_START, TPacketHeader::SizeOf)));
  auto start = quiet.ReadPacket();
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(rec::GetU32(start->data(), 0), ADMIN_SERVER_START);

  // A link that opens with anything else is recorded and dropped.
  TestClient stranger(sim.Port());
  TBytes keepAlive = NewPacket(MSG_KEEPALIVE, TPacketHeader::SizeOf);
  ASSERT_TRUE(stranger.Send(keepAlive));
  EXPECT_TRUE(stranger.WaitClosed());
  EXPECT_TRUE(sim.WaitClosed(2, 5s));
  EXPECT_EQ(sim.Received(2), std::vector<TBytes>{keepAlive});
  EXPECT_TRUE(sim.Registration(2).empty());
  EXPECT_TRUE(sim.Live(0));

  sim.CloseSession(0);
  EXPECT_TRUE(a.Link.WaitClosed());
  EXPECT_FALSE(sim.Send(0, keepAlive));
}

struct TRouteCase {
  uint32_t Cmd;
  const THeadLayout* Layout;
};

TEST_F(GatewaySimTest, RecipientPacketsReachEachSessionOnceWithItsOwnRecipients) {
  TRelay a = Relay("S01");
  TRelay b = Relay("S02");
  Login(a, "a1");
  Login(b, "b1");
  Login(b, "b2");

  const TRouteCase cases[] = {
      {MSG_WRITEDATA, &layouts::WriteData},          {MSG_WRITEDATA_1012, &layouts::WriteData},
      {ILJUNG_WRITEDATA, &layouts::Iljung},          {ILJUNG_WRITEDATA_1027, &layouts::Iljung},
      {ILJUNG_WRITEDATA_1029, &layouts::Iljung},     {RESERVEILJUNG_WRITEDATA, &layouts::Iljung},
      {RESERVEILJUNG_WRITEDATA_1127, &layouts::Iljung}, {RESERVEILJUNG_WRITEDATA_1129, &layouts::Iljung},
      {MSG_POLLSEND, &layouts::PollSend},            {MSG_POLLSELECT, &layouts::PollSelect},
      {CHAT_DATA, &layouts::Chat},                   {CHAT_DATA_2010, &layouts::Chat},
      {MSG_6001, &layouts::Msg6001},                 {MSG_FILEDATA, &layouts::FileData},
  };
  const std::vector<std::string> parts = {"first part", "2nd", "third!", "iv", "v"};
  for (const TRouteCase& c : cases) {
    SCOPED_TRACE(c.Cmd);
    // Blanks and control characters around IDs do not count; "b1x" lacks
    // its "|" and is no recipient; "ghost" is logged in nowhere.
    ASSERT_TRUE(a.Link.Send(Stamped(c.Cmd, *c.Layout, parts, " b1 |a1|\tb2\r|ghost||b1x")));

    auto toB = b.Link.ReadPacket();
    ASSERT_TRUE(toB.has_value());
    EXPECT_EQ(*toB, Stamped(c.Cmd, *c.Layout, parts, "b1|b2|"));
    auto toA = a.Link.ReadPacket();  // a1 is on the sender's own link
    ASSERT_TRUE(toA.has_value());
    EXPECT_EQ(*toA, Stamped(c.Cmd, *c.Layout, parts, "a1|"));
  }
  EXPECT_EQ(sim.Unroutable(), std::vector<std::string>(std::size(cases), "ghost"));
  // Nothing beyond the one copy each.
  EXPECT_EQ(sim.Sent(0).size(), 1 + std::size(cases));
  EXPECT_EQ(sim.Sent(1).size(), 1 + std::size(cases));
}

TEST_F(GatewaySimTest, ReadReceiptGoesUnchangedToTheTargetsSession) {
  TRelay a = Relay("S01");
  TRelay b = Relay("S02");
  Login(b, "b1");
  TBytes receipt = NewPacket(MSG_CONFIRMMSG, TConfirmMsgPacket::SizeOf);
  rec::PutText(receipt.data(), TConfirmMsgPacket::SendID, TConfirmMsgPacket::SendIDWidth, "a1");
  rec::PutText(receipt.data(), TConfirmMsgPacket::TargetID, TConfirmMsgPacket::TargetIDWidth, "b1");
  ASSERT_TRUE(a.Link.Send(receipt));
  EXPECT_EQ(b.Link.ReadPacket(), receipt);

  rec::PutText(receipt.data(), TConfirmMsgPacket::TargetID, TConfirmMsgPacket::TargetIDWidth, "nobody");
  ASSERT_TRUE(a.Link.Send(receipt));
  ASSERT_TRUE(sim.WaitForPacket(0, MSG_CONFIRMMSG, 5s));
  ASSERT_TRUE(sim.WaitForPacket(0, MSG_CONFIRMMSG, 5s));
  EXPECT_EQ(sim.Unroutable(), std::vector<std::string>{"nobody"});
  EXPECT_EQ(sim.Sent(0).size(), 1u);
}

TEST_F(GatewaySimTest, ReturnedCopiesAreRecordedNotRoutedAgain) {
  TRelay a = Relay("S01");
  TRelay b = Relay("S02");
  Login(b, "b1");
  const THeadLayout& layout = layouts::WriteData;
  ASSERT_TRUE(a.Link.Send(Stamped(MSG_WRITEDATA, layout, {"hello", "", ""}, "b1|")));
  auto copy = b.Link.ReadPacket();
  ASSERT_TRUE(copy.has_value());

  // Handed back with a different list (so another Size and list length).
  TBytes back = Stamped(MSG_WRITEDATA, layout, {"hello", "", ""}, "b1|gone|");
  ASSERT_TRUE(b.Link.Send(back));
  ASSERT_TRUE(sim.WaitForPacket(1, MSG_WRITEDATA, 5s));
  EXPECT_EQ(sim.Returns(1), std::vector<TBytes>{back});
  EXPECT_TRUE(sim.Unroutable().empty());

  // Other parts are a new message; the same packet from another link is
  // no return there.
  ASSERT_TRUE(b.Link.Send(Stamped(MSG_WRITEDATA, layout, {"hello!", "", ""}, "b1|")));
  EXPECT_EQ(b.Link.ReadPacket(), Stamped(MSG_WRITEDATA, layout, {"hello!", "", ""}, "b1|"));
  ASSERT_TRUE(a.Link.Send(Stamped(MSG_WRITEDATA, layout, {"hello", "", ""}, "b1|")));
  EXPECT_EQ(b.Link.ReadPacket(), *copy);
  EXPECT_EQ(sim.Returns(1).size(), 1u);
  EXPECT_TRUE(sim.Returns(0).empty());
}

// What a server hands back goes on to where the recipients are logged in
// now, if that is another server; what it cannot reach elsewhere stays with
// the returns, and goes nowhere again (no ping-pong).
TEST_F(GatewaySimTest, ReturnedRecipientsGoWhereTheyAreLoggedInNow) {
  TRelay a = Relay("S01");
  TRelay b = Relay("S02");
  TRelay c = Relay("S03");
  Login(a, "u");
  Login(a, "v");
  const THeadLayout& layout = layouts::Notes;
  const std::vector<std::string> parts = {"p1", "p2", "p3", "p4", "p5"};
  ASSERT_TRUE(c.Link.Send(Stamped(NOTES_MSG, layout, parts, "u|v|")));
  EXPECT_EQ(a.Link.ReadPacket(), Stamped(NOTES_MSG, layout, parts, "u|v|"));
  TBytes receipt = NewPacket(MSG_CONFIRMMSG, TConfirmMsgPacket::SizeOf);
  rec::PutText(receipt.data(), TConfirmMsgPacket::TargetID, TConfirmMsgPacket::TargetIDWidth, "u");
  ASSERT_TRUE(c.Link.Send(receipt));
  EXPECT_EQ(a.Link.ReadPacket(), receipt);

  // u moves to b (a hears of it); then a hands both back.
  Login(b, "u");
  ASSERT_TRUE(a.Link.ReadPacket().has_value());  // the duplicate-login notice
  const TBytes back = Stamped(NOTES_MSG, layout, parts, "u|v||");
  ASSERT_TRUE(a.Link.Send(back));
  EXPECT_EQ(b.Link.ReadPacket(), Stamped(NOTES_MSG, layout, parts, "u|"));
  ASSERT_TRUE(a.Link.Send(receipt));
  EXPECT_EQ(b.Link.ReadPacket(), receipt);
  EXPECT_EQ(sim.Returns(0), (std::vector<TBytes>{back, receipt}));
  EXPECT_TRUE(sim.Unroutable().empty());

  // b cannot reach u either: kept, not sent again.
  ASSERT_TRUE(b.Link.Send(Stamped(NOTES_MSG, layout, parts, "u||")));
  ASSERT_TRUE(b.Link.Send(receipt));
  ASSERT_TRUE(WaitUntil([&] { return sim.Returns(1).size() == 2; }));
  EXPECT_EQ(sim.Sent(0).size(), 4u);  // start, two copies, the notice
  EXPECT_EQ(sim.Sent(1).size(), 3u);  // start and the two returns passed on
  EXPECT_TRUE(a.Link.Silent(std::chrono::milliseconds(50)));
}

TEST_F(GatewaySimTest, SecondLoginNotifiesTheEarlierSessionOnly) {
  TRelay a = Relay("S01");
  TRelay b = Relay("S02");
  Login(a, "u");
  EXPECT_EQ(sim.SessionOf("u"), 0u);
  Login(b, "u");
  auto dup = a.Link.ReadPacket();
  ASSERT_TRUE(dup.has_value());
  TBytes expected = NewPacket(ADMIN_USER_DUP_USER, TDupUserPacket::SizeOf);
  rec::PutText(expected.data(), TDupUserPacket::UserID, TDupUserPacket::UserIDWidth, "u");
  EXPECT_EQ(*dup, expected);
  EXPECT_EQ(sim.SessionOf("u"), 1u);
  EXPECT_EQ(sim.Sent(1).size(), 1u);

  // A closed session holds nobody, and is told nothing.
  sim.CloseSession(1);
  EXPECT_TRUE(b.Link.WaitClosed());
  EXPECT_EQ(sim.SessionOf("u"), std::nullopt);
  Login(a, "u");
  EXPECT_EQ(sim.SessionOf("u"), 0u);
  EXPECT_EQ(sim.Sent(0).size(), 2u);
}

TEST_F(GatewaySimTest, StateAndAliasChangesGoToEverySessionSenderIncluded) {
  TRelay a = Relay("S01");
  TRelay b = Relay("S02");
  TBytes alias = NewPacket(MSG_CURALIAS, TCurAliasPacket::HeadSize + 5);
  rec::PutText(alias.data(), TCurAliasPacket::UserID, TCurAliasPacket::UserIDWidth, "a1");
  rec::PutText(alias.data(), TCurAliasPacket::Alias, 5, "alias");
  const TBytes packets[] = {CurState("a1", 1), CurState("a1", 2), alias};
  for (const TBytes& p : packets) ASSERT_TRUE(a.Link.Send(p));
  for (const TBytes& p : packets) {
    EXPECT_EQ(a.Link.ReadPacket(), p);
    EXPECT_EQ(b.Link.ReadPacket(), p);
  }
  // Waits hand out each packet once, in order.
  EXPECT_EQ(sim.WaitForPacket(0, MSG_CURSTATE, 5s), packets[0]);
  EXPECT_EQ(sim.WaitForPacket(0, MSG_CURSTATE, 5s), packets[1]);
  EXPECT_EQ(sim.WaitForPacket(0, MSG_CURSTATE, 50ms), std::nullopt);
  EXPECT_EQ(sim.WaitForPacket(0, MSG_CURALIAS, 5s), alias);
}

TEST_F(GatewaySimTest, BadSizeClosesOnlyThatSession) {
  TRelay a = Relay("S01");
  for (uint32_t size : {4u, gwsim::kMaxPacketSize + 1}) {
    SCOPED_TRACE(size);
    TRelay bad = Relay("S09");
    TBytes header = NewPacket(MSG_WRITEDATA, TPacketHeader::SizeOf);
    rec::PutU32(header.data(), 4, size);
    ASSERT_TRUE(bad.Link.Send(header));
    EXPECT_TRUE(bad.Link.WaitClosed());
    EXPECT_TRUE(sim.WaitClosed(bad.Session, 5s));
  }
  // A recipient packet whose lengths do not fit is recorded, not routed,
  // and the link stays.
  Login(a, "a1");
  TBytes broken = msgclient::RecipientPacket(MSG_WRITEDATA, layouts::WriteData, {"x", "", ""}, "a1|");
  rec::PutI32(broken.data(), layouts::WriteData.PartFields[0], -1);
  ASSERT_TRUE(a.Link.Send(broken));
  ASSERT_TRUE(a.Link.Send(CurState("a1", 3)));
  EXPECT_EQ(a.Link.ReadPacket(), CurState("a1", 3));
  EXPECT_TRUE(sim.Live(0));
  EXPECT_EQ(sim.Received(0).size(), 4u);
}

TEST_F(GatewaySimTest, RandomRecipientPacketsNeverBreakTheSimulator) {
  TRelay a = Relay("S01");
  Login(a, "a1");
  const uint32_t cmds[] = {MSG_WRITEDATA, ILJUNG_WRITEDATA, MSG_POLLSEND, MSG_POLLSELECT,
                           CHAT_DATA,     MSG_6001,         MSG_FILEDATA, MSG_CONFIRMMSG};
  std::mt19937 random(12345);
  for (int i = 0; i < 300; ++i) {
    const uint32_t cmd = cmds[random() % std::size(cmds)];
    TBytes p = NewPacket(cmd, TPacketHeader::SizeOf + random() % 600);
    for (size_t at = TPacketHeader::SizeOf; at < p.size(); ++at)
      p[at] = static_cast<uint8_t>(random() % 4 == 0 ? random() : "a1| "[random() % 4]);
    // Length fields small, zero or negative now and then.
    if (const THeadLayout* layout = gwsim::RouteLayout(cmd); layout && p.size() >= layout->HeadSize) {
      for (uint32_t k = 0; k < layout->PartCount; ++k)
        rec::PutI32(p.data(), layout->PartFields[k], static_cast<int32_t>(random() % 40) - 5);
      rec::PutI32(p.data(), layout->ListField, static_cast<int32_t>(random() % 40) - 5);
    }
    ASSERT_TRUE(a.Link.Send(p));
  }
  // Copies routed back to a1 come first; the state change shows all was taken.
  const TBytes marker = CurState("a1", 9);
  ASSERT_TRUE(a.Link.Send(marker));
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) {
    auto p = a.Link.ReadPacket();
    ASSERT_TRUE(p.has_value());
    seen = *p == marker;
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(sim.Live(a.Session));
}

}  // namespace
