// Delivery with the real program: chat, file data and MSG_6001 from clients
// handed to the recipients connected here and the rest to the (simulated)
// gateway; gateway packets of every delivery kind handed to the users here;
// and messages between clients of two servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Text.h"
#include "server/Msg_SvrConst.h"
#include "server/RecipientPacket.h"
#include "support/Recipients.h"
#include "support/RelayServer.h"
#include "tools/msgclient/ClientPackets.h"

using namespace testing_support;
using plat::Cp949;

namespace {

constexpr auto kWait = std::chrono::seconds(5);

uint32_t U32(const TBytes& p, size_t off) { return rec::GetU32(p.data(), off); }

TBytes WithCmd(TBytes p, uint32_t cmd) {
  rec::PutU32(p.data(), 0, cmd);
  return p;
}


// Every packet of these codes the gateway received from the session, in order.
std::vector<TBytes> ReceivedOf(RelayServer& relay, const std::vector<uint32_t>& cmds) {
  std::vector<TBytes> out;
  for (const TBytes& p : relay.Gateway().Received(relay.Session()))
    for (uint32_t cmd : cmds)
      if (U32(p, 0) == cmd) out.push_back(p);
  return out;
}

// The whole system-log lines (CP949) that begin with prefix (UTF-8), in order.
std::vector<std::string> LinesWith(const RelayServer& relay, const std::string& prefix) {
  const std::string log = relay.Log(), text = " " + Cp949(prefix);
  std::vector<std::string> out;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
    out.push_back(log.substr(at + 1, log.find("\r\n", at) - at - 1));
  return out;
}

// ---------------------------------------------------------------- from clients

TEST(LocalRelayE2E, ChatFileDataAnd6001ReachRecipientsHereAndTheRestTheGateway) {
  RelayServer relay;
  TestClient a = relay.LoginKnown("A");
  TestClient user1 = relay.LoginKnown("user1");

  auto chat = [](uint32_t cmd, const std::string& content, const std::string& list) {
    return msgclient::RecipientPacket(cmd, layouts::Chat, {"room|A", content}, list);
  };
  auto fileData = [](const std::string& list) {
    TBytes p = Stamped(MSG_FILEDATA, layouts::FileData, {"name.txt", "chunk of bytes"}, list);
    rec::PutI32(p.data(), 444, 5);  // carried, never counted
    return p;
  };
  struct Case {
    const char* Name;
    TBytes Packet;
    bool ToUser1, ToSender;
    std::string Back;  // the list of the copy for the gateway; "-": none
    std::string Line;  // the traffic line; empty: none
  };
  const std::string typingPlus("#_@TYPINGST\0xy", 14);
  const std::vector<Case> cases = {
      {"chat", chat(CHAT_DATA, "hello", "user1|user2|"), true, false, "user2|",
       "AMOUNT DATA,채팅,A,,user1|user2,127.0.0.1,"},
      {"chat 2010", chat(CHAT_DATA_2010, "hello", "user1|user3|"), true, false, "user3|", ""},
      {"new chat", chat(CHAT_DATA, "#_@NEWCHATS", "user1|user4|"), false, false, "-",
       "AMOUNT DATA,채팅시작,A,,user1|user4,127.0.0.1,"},
      {"new chat 2010", chat(CHAT_DATA_2010, "#_@NEWCHATS", "user1|user5|"), true, false, "user5|",
       ""},
      {"typing", chat(CHAT_DATA, "#_@TYPINGST", "user1|user6|"), true, false, "user6|", ""},
      {"typing and more", chat(CHAT_DATA, typingPlus, "user1|user7|"), true, false, "user7|",
       "AMOUNT DATA,채팅,A,,user1|user7,127.0.0.1,"},
      {"chat listing its sender", chat(CHAT_DATA, "me too", "A|user1|"), true, false, "-",
       "AMOUNT DATA,채팅,A,,A|user1,127.0.0.1,"},
      {"chat with an empty item", chat(CHAT_DATA, "x", "user1||"), true, false, "|",
       "AMOUNT DATA,채팅,A,,user1|,127.0.0.1,"},
      {"chat without the last bar", chat(CHAT_DATA, "y", "user1|user8"), true, false, "-",
       "AMOUNT DATA,채팅,A,,,127.0.0.1,"},
      {"6001 listing its sender",
       Stamped(MSG_6001, layouts::Msg6001, {"ten bytes!"}, "A|user1|ghost|"), true, false, "ghost|",
       ""},
      {"file data listing its sender", fileData("A|user1|user9|"), true, true, "user9|", ""},
      {"file data for one absent user", fileData("user9|"), false, false, "user9|", ""},
  };
  std::vector<TBytes> toUser1, toSender, toGateway;
  std::vector<std::string> lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(a.Send(c.Packet));
    if (c.ToUser1) toUser1.push_back(c.Packet);
    if (c.ToSender) toSender.push_back(c.Packet);
    const uint32_t cmd = U32(c.Packet, 0);
    const THeadLayout& layout = cmd == MSG_FILEDATA ? layouts::FileData
                                : cmd == MSG_6001   ? layouts::Msg6001
                                                    : layouts::Chat;
    if (c.Back != "-") toGateway.push_back(RebuiltAs(c.Packet, layout, c.Back));
    if (!c.Line.empty()) lines.push_back(Cp949(c.Line));
  }
  // Handled in order on A's thread: once the ping is answered all went out.
  ASSERT_TRUE(a.Send(HeaderPacket(MSG_PING, 8)));
  for (const TBytes& p : toSender) EXPECT_EQ(a.ReadPacket(kWait), p);
  EXPECT_EQ(a.ReadPacket(kWait), HeaderPacket(MSG_PINGREPLY, 8));
  for (const TBytes& p : toUser1) EXPECT_EQ(user1.ReadPacket(kWait), p);
  EXPECT_TRUE(user1.Silent(std::chrono::milliseconds(100)));

  const std::vector<uint32_t> codes = {CHAT_DATA, CHAT_DATA_2010, MSG_6001, MSG_FILEDATA};
  ASSERT_TRUE(
      WaitUntil([&] { return ReceivedOf(relay, codes).size() >= toGateway.size(); }, kWait));
  EXPECT_EQ(ReceivedOf(relay, codes), toGateway);
  EXPECT_EQ(LinesWith(relay, "AMOUNT DATA,"), lines);
  // The file data copy: the list behind the first two parts, 444 as sent.
  const TBytes& lastBack = toGateway.back();
  EXPECT_EQ(U32(lastBack, 448), 6u);
  EXPECT_EQ(U32(lastBack, 444), 5u);
  EXPECT_EQ(std::string(lastBack.end() - 6, lastBack.end()), "user9|");
  EXPECT_EQ(lastBack.size(), 452u + 8 + 14 + 6);
}

// Chat, file data and MSG_6001 from a client that has not logged in are
// relayed like any other (the login carries no credential, so holding them
// back would protect nothing): in the name of nobody, from no address.
TEST(LocalRelayE2E, ClientThatHasNotLoggedInIsRelayedToo) {
  RelayServer relay;
  TestClient user1 = relay.LoginKnown("user1");
  TestClient stranger(relay.ListenPort());
  const TBytes chat =
      msgclient::RecipientPacket(CHAT_DATA, layouts::Chat, {"room|", "hello"}, "user1|ghost|");
  const TBytes m6001 = Stamped(MSG_6001, layouts::Msg6001, {"ten bytes!"}, "user1|");
  const TBytes file = Stamped(MSG_FILEDATA, layouts::FileData, {"name", "chunk"}, "user1|ghost|");
  for (const TBytes* p : {&chat, &m6001, &file}) ASSERT_TRUE(stranger.Send(*p));
  EXPECT_EQ(user1.ReadPacket(kWait), chat);
  EXPECT_EQ(user1.ReadPacket(kWait), m6001);
  EXPECT_EQ(user1.ReadPacket(kWait), file);
  const std::vector<TBytes> back = {RebuiltAs(chat, layouts::Chat, "ghost|"),
                                    RebuiltAs(file, layouts::FileData, "ghost|")};
  ASSERT_TRUE(WaitUntil(
      [&] { return ReceivedOf(relay, {CHAT_DATA, MSG_FILEDATA}).size() >= back.size(); }, kWait));
  EXPECT_EQ(ReceivedOf(relay, {CHAT_DATA, MSG_FILEDATA}), back);
  EXPECT_EQ(LinesWith(relay, "AMOUNT DATA,"),
            std::vector<std::string>{Cp949("AMOUNT DATA,채팅,,,user1|ghost,,")});
}

// Packets whose sizes cannot be taken end their connection with one line;
// the recipient they name gets nothing and the gateway nothing.
TEST(LocalRelayE2E, MalformedPacketsEndOnlyTheirConnection) {
  RelayServer relay;
  TestClient keeper = relay.LoginKnown("keeper");
  auto with = [](uint32_t cmd, const THeadLayout& layout, uint32_t field, int32_t value) {
    TBytes p = Stamped(cmd, layout, {"aa", "bb"}, "keeper|");
    rec::PutI32(p.data(), field, value);
    return p;
  };
  const std::vector<TBytes> cases = {
      with(CHAT_DATA, layouts::Chat, 120, 8),           // list beyond Size
      with(CHAT_DATA_2010, layouts::Chat, 112, -1),     // negative part
      with(MSG_FILEDATA, layouts::FileData, 440, 500),  // part beyond Size
      with(MSG_FILEDATA, layouts::FileData, 448, -7),   // negative list
      with(MSG_6001, layouts::Msg6001, 32, 1000),
      WithSize(Stamped(MSG_6001, layouts::Msg6001, {"x"}, "keeper|"), 39),  // below its head
      HeaderPacket(CHAT_DATA, (16u << 20) + 1),                                   // above the bound
  };
  int n = 0;
  for (const TBytes& c : cases) {
    SCOPED_TRACE(n);
    TestClient bad = relay.LoginKnown("m" + std::to_string(++n));
    TBytes bytes = c;
    const TBytes ping = HeaderPacket(MSG_PING, 8);
    bytes.insert(bytes.end(), ping.begin(), ping.end());
    ASSERT_TRUE(bad.Send(bytes));
    EXPECT_TRUE(bad.WaitClosed());
    EXPECT_TRUE(relay.WaitForLog("o Error : Client Packet Fail Cmd = " + std::to_string(U32(c, 0)) +
                                 " Size = " + std::to_string(U32(c, 4)) + " ("));
  }
  ASSERT_TRUE(keeper.Send(HeaderPacket(MSG_PING, 8)));
  EXPECT_EQ(keeper.ReadPacket(kWait), HeaderPacket(MSG_PINGREPLY, 8));
  EXPECT_TRUE(ReceivedOf(relay, {CHAT_DATA, CHAT_DATA_2010, MSG_FILEDATA, MSG_6001}).empty());
}

// ---------------------------------------------------------------- from the gateway

struct Kind {
  const char* Name;
  uint32_t Cmd;
  const THeadLayout& Layout;
  bool ExtraSeparator, ReturnsNothing, AlwaysCopy;
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"message 1011", MSG_WRITEDATA, layouts::WriteData, false, false, false},
      {"message 1012", MSG_WRITEDATA_1012, layouts::WriteData, false, false, false},
      {"schedule 1026", ILJUNG_WRITEDATA, layouts::Iljung, true, false, false},
      {"schedule 1029", ILJUNG_WRITEDATA_1029, layouts::Iljung, true, false, false},
      {"reserved schedule 1127", RESERVEILJUNG_WRITEDATA_1127, layouts::Iljung, true, false, false},
      {"notes", NOTES_MSG, layouts::Notes, true, false, false},
      {"mssql", MSSQL_MSG, layouts::LinkMsg, true, false, false},
      {"http", HTTP_MSG, layouts::LinkMsg, true, false, false},
      {"oracle", ORACLE_MSG, layouts::LinkMsg, true, false, false},
      {"linkage", LINKAGE_MSG, layouts::LinkMsg, true, false, false},
      {"6001", MSG_6001, layouts::Msg6001, false, false, false},
      {"poll", MSG_POLLSEND, layouts::PollSend, false, false, false},
      {"poll answer", MSG_POLLSELECT, layouts::PollSelect, false, false, false},
      {"board 4051", BOARD_READMESSAGE, layouts::Board, true, false, true},
      {"board 4056", BOARD_READMESSAGE_4056, layouts::Board, true, false, true},
      {"4054", MSG_4054, layouts::Msg4054, true, false, true},
      {"file data", MSG_FILEDATA, layouts::FileData, false, true, false},
  };
  return kinds;
}

TEST(DeliverE2E, EveryKindReachesTheUsersHereAndTheOthersGoBack) {
  RelayServer relay;
  TestClient u1 = relay.LoginKnown("u1");
  TestClient u3 = relay.LoginKnown("u3");
  gwsim::GatewaySim& gateway = relay.Gateway();
  const size_t session = relay.Session();
  const std::vector<std::string> parts = {"first part", "2nd", "third!", "iv", "v"};

  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.Name);
    // Several recipients: a copy each naming only itself; u2 is not here.
    const TBytes many = Stamped(k.Cmd, k.Layout, parts, "u1|u2|u3|");
    ASSERT_TRUE(gateway.Send(session, many));
    EXPECT_EQ(u1.ReadPacket(kWait), RebuiltAs(many, k.Layout, "u1|"));
    EXPECT_EQ(u3.ReadPacket(kWait), RebuiltAs(many, k.Layout, "u3|"));
    // One recipient: the packet as it came, but board and 4054 a copy.
    const TBytes one = Stamped(k.Cmd, k.Layout, parts, "u1 |");
    ASSERT_TRUE(gateway.Send(session, one));
    EXPECT_EQ(u1.ReadPacket(kWait), k.AlwaysCopy ? RebuiltAs(one, k.Layout, "u1|") : one);
    if (k.ReturnsNothing) continue;
    auto back = gateway.WaitForPacket(session, k.Cmd, kWait);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, RebuiltAs(many, k.Layout, k.ExtraSeparator ? "u2||" : "u2|"));
  }

  // Chat: the whole packet to each recipient here; the absent one is logged.
  const TBytes chat = Stamped(CHAT_DATA, layouts::Chat, {"entry", "content"}, "u1|u2|u3|");
  ASSERT_TRUE(gateway.Send(session, chat));
  EXPECT_EQ(u1.ReadPacket(kWait), chat);
  EXPECT_EQ(u3.ReadPacket(kWait), chat);
  EXPECT_TRUE(relay.WaitForLog(" o Work : Admin Send Chat Message Not Find  :u2\r\n"));

  // Read receipts: to the target here (a longer one cut to 136 bytes), else
  // back with Size 136.
  auto receipt = [](uint32_t size, const std::string& target) {
    TBytes p(std::max<uint32_t>(size, 136), 0);
    for (size_t i = 8; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i | 1);
    TPacketHeader{MSG_CONFIRMMSG, size}.Write(p.data());
    rec::PutText(p.data(), TConfirmMsgPacket::TargetID, TConfirmMsgPacket::TargetIDWidth, target);
    p.resize(size);
    return p;
  };
  const TBytes toU1 = receipt(136, "u1"), longer = receipt(150, "u1"), absent = receipt(100, "u2");
  for (const TBytes& p : {toU1, longer, absent}) ASSERT_TRUE(gateway.Send(session, p));
  EXPECT_EQ(u1.ReadPacket(kWait), toU1);
  EXPECT_EQ(u1.ReadPacket(kWait), WithSize(TBytes(longer.begin(), longer.begin() + 136), 136));
  TBytes absentBack = absent;
  absentBack.resize(136, 0);
  EXPECT_EQ(gateway.WaitForPacket(session, MSG_CONFIRMMSG, kWait), WithSize(absentBack, 136));

  // A packet whose lengths do not fit is dropped with one line; the next goes.
  TBytes broken = Stamped(ILJUNG_WRITEDATA, layouts::Iljung, parts, "u1|");
  rec::PutI32(broken.data(), layouts::Iljung.ListField, 40);
  ASSERT_TRUE(gateway.Send(session, broken));
  const TBytes after = Stamped(MSG_POLLSELECT, layouts::PollSelect, {"yes"}, "u1|");
  ASSERT_TRUE(gateway.Send(session, after));
  EXPECT_EQ(u1.ReadPacket(kWait), after);
  EXPECT_TRUE(
      relay.WaitForLog(" o GateWay : ADMIN ILJUNG_WRITEDATA Packet Size Fail Cmd = 1026 Size = " +
                       std::to_string(broken.size()) + "\r\n"));

  // Nothing else reached the clients or went back.
  EXPECT_TRUE(u1.Silent(std::chrono::milliseconds(100)));
  EXPECT_TRUE(u3.Silent(std::chrono::milliseconds(10)));
  EXPECT_TRUE(ReceivedOf(relay, {MSG_FILEDATA, CHAT_DATA}).empty());
  EXPECT_EQ(relay.CountInLog("Except"), 0u);
}

// ---------------------------------------------------------------- two servers

TEST(TwoServersE2E, ClientsOfDifferentServersReachEachOther) {
  RelayServer one;
  RelayOptions second;
  second.ServerId = "S02";
  second.Seq = "4";
  second.SharedGateway = &one.Gateway();
  RelayServer two(second);
  TestClient alice = one.LoginKnown("alice");
  TestClient bob = two.LoginKnown("bob");
  TestClient carol = two.LoginKnown("carol");

  // A message from server 2 to server 1: through the gateway as 1011.
  const TBytes message = msgclient::MessagePacket("bob", "hello alice", {"alice"});
  ASSERT_TRUE(bob.Send(message));
  EXPECT_EQ(bob.ReadPacket(kWait), HeaderPacket(MSG_ACK, 8));
  EXPECT_EQ(alice.ReadPacket(kWait), WithCmd(message, MSG_WRITEDATA));

  // A chat: carol on the sender's server gets it from there, alice through
  // the gateway, with the list that names her.
  const TBytes chat = msgclient::ChatPacket("room|bob", "hi both", {"alice", "carol"});
  ASSERT_TRUE(bob.Send(chat));
  EXPECT_EQ(carol.ReadPacket(kWait), chat);
  EXPECT_EQ(alice.ReadPacket(kWait), RebuiltAs(chat, layouts::Chat, "alice|"));

  // File data the other way, to two users there: a copy each.
  const TBytes file = Stamped(MSG_FILEDATA, layouts::FileData, {"f", "data"}, "bob|carol|");
  ASSERT_TRUE(alice.Send(file));
  EXPECT_EQ(bob.ReadPacket(kWait), RebuiltAs(file, layouts::FileData, "bob|"));
  EXPECT_EQ(carol.ReadPacket(kWait), RebuiltAs(file, layouts::FileData, "carol|"));

  // MSG_6001 and a read receipt.
  const TBytes m6001 = Stamped(MSG_6001, layouts::Msg6001, {"payload"}, "bob|");
  ASSERT_TRUE(alice.Send(m6001));
  EXPECT_EQ(bob.ReadPacket(kWait), m6001);
  TBytes receipt = NewPacket(MSG_CONFIRMMSG, TConfirmMsgPacket::SizeOf);
  rec::PutText(receipt.data(), TConfirmMsgPacket::ConfirmText, TConfirmMsgPacket::ConfirmTextWidth,
               "read");
  rec::PutText(receipt.data(), TConfirmMsgPacket::SendID, TConfirmMsgPacket::SendIDWidth, "alice");
  rec::PutText(receipt.data(), TConfirmMsgPacket::TargetID, TConfirmMsgPacket::TargetIDWidth,
               "bob");
  ASSERT_TRUE(alice.Send(receipt));
  EXPECT_EQ(bob.ReadPacket(kWait), receipt);

  EXPECT_TRUE(alice.Silent(std::chrono::milliseconds(100)));
  EXPECT_TRUE(bob.Silent(std::chrono::milliseconds(10)));
  EXPECT_TRUE(carol.Silent(std::chrono::milliseconds(10)));
}

}  // namespace
