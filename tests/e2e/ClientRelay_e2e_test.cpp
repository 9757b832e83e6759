// The client link of the real program: login, the commands a client sends
// about itself, and the client packets it passes on to the (simulated)
// gateway, byte for byte, with their log lines and acknowledgements.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <utility>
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

TBytes Join(TBytes a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TBytes Slice(const TBytes& p, size_t from, size_t count) {
  return TBytes(p.begin() + static_cast<ptrdiff_t>(from),
                p.begin() + static_cast<ptrdiff_t>(from + count));
}

std::string Text(const TBytes& p, size_t from, size_t count) {
  return std::string(reinterpret_cast<const char*>(p.data()) + from, count);
}

// A text as it stands in a zero-filled field of `width` bytes.
std::string Field(const std::string& text, size_t width) {
  std::string f = text.substr(0, width);
  f.resize(width, '\0');
  return f;
}

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The precise clock: time() may lag behind it by a tick, near a second's start.
time_t Now() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

// Local-time texts, in CP949, for every second from `from` to `to`.
std::set<std::string> TimesBetween(time_t from, time_t to, const char* format) {
  std::set<std::string> out;
  for (time_t t = from; t <= to; ++t) {
    tm local{};
    localtime_r(&t, &local);
    char text[64];
    strftime(text, sizeof text, format, &local);
    out.insert(Cp949(text));
  }
  return out;
}

// A whole system-log line (UTF-8) appears within the limit.
bool HasLine(const RelayServer& relay, const std::string& line) {
  return relay.WaitForLog(" " + line + "\r\n", kWait);
}

// Where a whole line (UTF-8) stands in the log, npos when it does not.
size_t LineAt(const RelayServer& relay, const std::string& line) {
  return relay.Log().find(Cp949(" " + line + "\r\n"));
}

// The next 8 bytes are exactly the header-only packet cmd.
void ExpectHeaderOnly(TestClient& client, uint32_t cmd) {
  auto got = client.Read(TPacketHeader::SizeOf, kWait);
  ASSERT_TRUE(got.has_value()) << "no " << cmd;
  EXPECT_EQ(U32(*got, 0), cmd);
  EXPECT_EQ(U32(*got, 4), TPacketHeader::SizeOf);
}

// A ping answered shows that the server read everything before it in step.
void ExpectPingAnswered(TestClient& client) {
  ASSERT_TRUE(client.Send(HeaderPacket(MSG_PING, 8)));
  ExpectHeaderOnly(client, MSG_PINGREPLY);
}

// The peer closed the connection and wrote nothing before.
bool ClosedWithoutReply(TestClient& client) {
  auto got = client.Read(1, kWait);
  return !got.has_value() && client.WaitClosed(std::chrono::milliseconds(100));
}

// The next packet that is not a broadcast of a state or alias change (the
// simulated gateway echoes those changes back to every server).
std::optional<TBytes> NextReply(TestClient& client) {
  for (int i = 0; i < 20; ++i) {
    auto p = client.ReadPacket(kWait);
    if (!p) return p;
    const uint32_t cmd = U32(*p, 0);
    if (cmd != MSG_CURSTATELIST && cmd != MSG_CURALIAS) return p;
  }
  return std::nullopt;
}

// A recipient packet with its sender's ID in the head (where the layout has
// one) and `trailing` bytes behind the list, counted in Size.
TBytes Recipients(uint32_t cmd, const THeadLayout& layout, const std::vector<std::string>& parts,
                  const std::string& list, const std::string& sender, size_t trailing = 0) {
  TBytes p = msgclient::RecipientPacket(cmd, layout, parts, list);
  if (layout.SendID != 0) rec::PutText(p.data(), layout.SendID, msgclient::kSendIdWidth, sender);
  p.insert(p.end(), trailing, 0x5A);
  rec::PutU32(p.data(), 4, static_cast<uint32_t>(p.size()));
  return p;
}

// What a packet rebuilt with `list` looks like: head and parts as sent, then
// the list, its length and Size set, nothing behind it.
TBytes WithCmd(TBytes p, uint32_t cmd) {
  rec::PutU32(p.data(), 0, cmd);
  return p;
}

TBytes DupUser(const std::string& id) {
  TBytes p = NewPacket(ADMIN_USER_DUP_USER, TDupUserPacket::SizeOf);
  rec::PutText(p.data(), TDupUserPacket::UserID, TDupUserPacket::UserIDWidth, id);
  return p;
}

// ---------------------------------------------------------------- login

TEST(ClientLoginE2E, ReplyGatewayNoticeStatLineAndLookUp) {
  RelayServer relay;
  struct Case {
    std::string Id, Name;
    int32_t State, Value1, Value2;
    bool Findable;
  };
  const std::vector<Case> cases = {
      {"user1", Cp949("홍길동"), 1, 0x11223344, -7, true},
      {"ABCDEFGHIJKLMNOPQRST", "Beta", 2, 5, 6, true},  // fills its field: no NUL
      {"", "Nobody", 0, -1, 99, false},                 // found by no look-up
  };
  std::vector<TestClient> clients;
  std::vector<uint32_t> threadIds;
  for (const Case& c : cases) {
    SCOPED_TRACE("ID '" + c.Id + "'");
    const time_t before = Now();
    TestClient client(relay.ListenPort());
    ASSERT_TRUE(client.Send(LoginPacket(c.Id, c.Name, c.State, c.Value1, c.Value2)));
    auto reply = client.Read(TLoginResultPacket::SizeOf, kWait);
    ASSERT_TRUE(reply.has_value());
    auto notice = relay.Gateway().WaitForPacket(0, ADMIN_USER_LOGIN, kWait);
    ASSERT_TRUE(notice.has_value());
    const time_t after = Now();

    // The reply: zero up to 53, the date-time text at 54, then zeros.
    EXPECT_EQ(U32(*reply, 0), MSG_LOGINRESULT);
    EXPECT_EQ(U32(*reply, 4), 88u);
    EXPECT_EQ(Slice(*reply, 8, 46), TBytes(46, 0));
    const std::string stamp = Text(*reply, 54, 23);
    EXPECT_EQ(TimesBetween(before, after, "%Y년%m월%d일 %H:%M:%S").count(stamp), 1u)
        << plat::Cp949ToUtf8(stamp);
    EXPECT_EQ(Slice(*reply, 77, 11), TBytes(11, 0));

    // The gateway's notice.
    ASSERT_EQ(notice->size(), 88u);
    EXPECT_EQ(U32(*notice, 0), ADMIN_USER_LOGIN);
    EXPECT_EQ(U32(*notice, 4), 88u);
    EXPECT_EQ(rec::GetI32(notice->data(), 8), 3);
    EXPECT_EQ(Text(*notice, 12, 20), Field(c.Id, 20));
    EXPECT_EQ(rec::GetI32(notice->data(), 32), 1);
    const std::string loginTime = Text(*notice, 36, 17);
    EXPECT_TRUE(AllDigits(loginTime)) << loginTime;
    EXPECT_EQ(TimesBetween(before, after, "%Y%m%d%H%M%S").count(loginTime.substr(0, 14)), 1u)
        << loginTime;
    EXPECT_EQ(Text(*notice, 53, 4), std::string(4, '\0'));
    EXPECT_EQ(Text(*notice, 57, 19), Field("127.0.0.1", 19));
    const uint32_t threadId = U32(*notice, 76);
    EXPECT_NE(threadId, 0u);
    EXPECT_EQ(rec::GetI32(notice->data(), 80), c.Value1);
    EXPECT_EQ(rec::GetI32(notice->data(), 84), c.Value2);

    // The statistics line.
    const std::string tail = "|" + c.Id + "|" + c.Name + "|127.0.0.1\r\n";
    ASSERT_TRUE(relay.WaitForLog(plat::Cp949ToUtf8(tail), kWait));
    const std::string log = relay.Log();
    bool statLine = false;
    for (const std::string& t : TimesBetween(before, after, "%Y-%m-%d %H:%M:%S"))
      statLine = statLine || log.find(" o Stat : |connect|" + t + tail) != std::string::npos;
    EXPECT_TRUE(statLine);

    // The connection is found under its ID as soon as the gateway knows of it.
    ASSERT_TRUE(relay.Gateway().Send(0, DupUser(c.Id)));
    if (c.Findable) {
      ExpectHeaderOnly(client, ADMIN_USER_DUP_USER);
      EXPECT_TRUE(HasLine(relay, "SEND DUP USER Thread Id " + std::to_string(threadId)));
    } else {
      EXPECT_TRUE(HasLine(relay, "DUP USER NO FIND "));
      EXPECT_TRUE(client.Silent(std::chrono::milliseconds(200)));
    }
    clients.push_back(std::move(client));
    threadIds.push_back(threadId);
  }
  EXPECT_EQ(relay.CountInLog("DUP USER NO FIND "), 1u);

  // A second login on a connection takes the new ID: the old one is found no
  // more, the new one at once. The new ID sorts before the others, so it is
  // found only when the connection list is put in order again.
  ASSERT_TRUE(clients[0].Send(LoginPacket("AAA", "Again", 4, 1, 2)));
  ASSERT_TRUE(clients[0].Read(TLoginResultPacket::SizeOf, kWait).has_value());
  auto again = relay.Gateway().WaitForPacket(0, ADMIN_USER_LOGIN, kWait);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Text(*again, 12, 20), Field("AAA", 20));
  EXPECT_EQ(U32(*again, 76), threadIds[0]);
  ASSERT_TRUE(relay.Gateway().Send(0, DupUser("user1")));
  ASSERT_TRUE(relay.Gateway().Send(0, DupUser("AAA")));
  ExpectHeaderOnly(clients[0], ADMIN_USER_DUP_USER);
  EXPECT_TRUE(WaitUntil([&] { return relay.CountInLog("SEND DUP USER Thread Id ") == 3; }, kWait));
  EXPECT_TRUE(WaitUntil([&] { return relay.CountInLog("DUP USER NO FIND ") == 2; }, kWait));
  EXPECT_TRUE(clients[0].Silent(std::chrono::milliseconds(200)));
}

// ---------------------------------------------------------------- messages

TEST(ClientForwardE2E, MessageGoesOutAs1011WithItsLinesAndAck) {
  RelayServer relay;
  TestClient a = relay.Login("A");
  auto ids = [](const char* prefix, int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(100 + i).substr(1));
    return out;
  };
  struct Case {
    const char* Name;
    std::vector<std::string> To;
    std::string RawList;  // used when To is empty
    size_t Trailing;
    std::string Summary;
    bool Rebuilt;
    bool InTwoPieces = false;  // the rest arrives after the server has read the first
  };
  const std::vector<Case> cases = {
      {"one recipient", {"b1"}, "", 0, "b1", false},
      {"one recipient, bytes behind the list", {"b2"}, "", 4, "b2", false},
      {"one recipient, in two pieces", {"b3"}, "", 0, "b3", false, true},
      {"three recipients", {"c1", "c2", "c3"}, "", 0, "c1|c2|c3", true},
      {"three recipients, bytes behind the list", {"d1", "d2", "d3"}, "", 5, "d1|d2|d3", true},
      {"three recipients, in two pieces", {"e1", "e2", "e3"}, "", 0, "e1|e2|e3", true, true},
      {"ten recipients", ids("r", 10), "", 0, "r01|r02|r03|r04|r05|r06|r07|r08|r09|r10", true},
      {"eleven recipients", ids("s", 11), "", 0, "s01(+10)", true},
      {"no closing bar", {}, "u1|u2", 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string text = std::string("text of ") + c.Name;
    TBytes sent = c.To.empty() ? Recipients(MSG_WRITEDATA_1012, layouts::WriteData,
                                            {text, "", ""}, c.RawList, "A")
                               : msgclient::MessagePacket("A", text, c.To);
    if (c.Trailing > 0) {
      sent.insert(sent.end(), c.Trailing, 0x5A);
      rec::PutU32(sent.data(), 4, static_cast<uint32_t>(sent.size()));
    }
    const std::string list = c.To.empty() ? c.RawList : msgclient::RecipientList(c.To);
    if (c.InTwoPieces) {
      ASSERT_TRUE(a.Send(sent.data(), 300));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(a.Send(sent.data() + 300, sent.size() - 300));
    } else {
      ASSERT_TRUE(a.Send(sent));
    }
    ExpectHeaderOnly(a, MSG_ACK);

    auto got = relay.Gateway().WaitForPacket(0, MSG_WRITEDATA, kWait);
    ASSERT_TRUE(got.has_value());
    const TBytes expected =
        WithCmd(c.Rebuilt ? RebuiltAs(sent, layouts::WriteData, list) : sent, MSG_WRITEDATA);
    EXPECT_EQ(*got, expected);

    EXPECT_TRUE(HasLine(relay, "메시지 수신 - Send ID : A,  Recv ID : " + c.Summary));
    EXPECT_TRUE(HasLine(relay, "AMOUNT DATA,메시지,A,," + c.Summary + ",127.0.0.1,"));
    EXPECT_TRUE(HasLine(relay, "메시지 수신 - Send ID : A,  SRC SIZE[" +
                                   std::to_string(sent.size()) + "][" +
                                   std::to_string(c.Rebuilt ? expected.size() : 0) + "]"));
  }
}

// Schedules, reserved messages, polls and poll answers: the code each goes
// out with, whether it is acknowledged, and how it is rebuilt.
TEST(ClientForwardE2E, OtherRecipientPacketsReachTheGateway) {
  RelayServer relay;
  TestClient a = relay.Login("A");
  enum class Forward { AsReceived, Rebuilt };
  struct Case {
    const char* Name;
    uint32_t Cmd;
    const THeadLayout& Layout;
    std::vector<std::string> Parts;
    std::string List;
    size_t Trailing;
    uint32_t GatewayCmd;
    bool Ack;
    Forward How;
    std::string ListOut;      // the list the gateway gets
    std::string ReceiptLine;  // empty: none
  };
  const std::vector<Case> cases = {
      {"schedule 1027", ILJUNG_WRITEDATA_1027, layouts::Iljung, {"title", "body"}, "x1|x2|", 0,
       ILJUNG_WRITEDATA, true, Forward::Rebuilt, "x1|x2|", ""},
      {"schedule 1029, list cut at a NUL", ILJUNG_WRITEDATA_1029, layouts::Iljung,
       {"title", "body"}, std::string("x3|\0x9|", 7), 0, ILJUNG_WRITEDATA_1029, false,
       Forward::Rebuilt, "x3|", ""},
      {"reserved schedule 1127, bytes behind the list", RESERVEILJUNG_WRITEDATA_1127,
       layouts::Iljung, {"t", "bb"}, "x4|", 3, RESERVEILJUNG_WRITEDATA, false, Forward::Rebuilt,
       "x4|", ""},
      {"reserved schedule 1129", RESERVEILJUNG_WRITEDATA_1129, layouts::Iljung, {"", "only"},
       "x5|x6|", 0, RESERVEILJUNG_WRITEDATA_1129, false, Forward::Rebuilt, "x5|x6|", ""},
      {"reserved message, one recipient", RESERVEMSG_WRITEDATA, layouts::WriteData,
       {"content", "attach", "third"}, "y1|", 2, RESERVEMSG_WRITEDATA, true, Forward::AsReceived,
       "y1|", "예약 메시지 수신 - Reserve Send ID : A,  Recv ID : y1"},
      {"reserved message, two recipients", RESERVEMSG_WRITEDATA, layouts::WriteData,
       {"content", "attach", "third"}, "y2|y3|", 2, RESERVEMSG_WRITEDATA, true, Forward::Rebuilt,
       "y2|y3|", "예약 메시지 수신 - Reserve Send ID : A,  Recv ID : y2|y3"},
      {"poll", MSG_POLLSEND, layouts::PollSend, {"content", "attachment", "item"}, "p1|p2|", 0,
       MSG_POLLSEND, true, Forward::Rebuilt, "p1|p2|", "설문 수신 - Send ID : A,  Recv ID : p1|p2"},
      {"poll answer, bytes behind the list", MSG_POLLSELECT, layouts::PollSelect, {"answer-3"},
       "q1|q2|q3|", 6, MSG_POLLSELECT, true, Forward::Rebuilt, "q1|q2|q3|",
       "설문 응답 수신 - Send ID : A,  Recv ID : q1|q2|q3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TBytes sent = Recipients(c.Cmd, c.Layout, c.Parts, c.List, "A", c.Trailing);
    // A ping right behind it: its answer comes after any acknowledgement.
    ASSERT_TRUE(a.Send(Join(sent, HeaderPacket(MSG_PING, 8))));
    if (c.Ack) ExpectHeaderOnly(a, MSG_ACK);
    ExpectHeaderOnly(a, MSG_PINGREPLY);

    auto got = relay.Gateway().WaitForPacket(0, c.GatewayCmd, kWait);
    ASSERT_TRUE(got.has_value());
    const TBytes expected = c.How == Forward::AsReceived
                                ? WithCmd(sent, c.GatewayCmd)
                                : WithCmd(RebuiltAs(sent, c.Layout, c.ListOut), c.GatewayCmd);
    EXPECT_EQ(*got, expected);
    if (!c.ReceiptLine.empty()) {
      EXPECT_TRUE(HasLine(relay, c.ReceiptLine));
    }
    if (c.Cmd == RESERVEMSG_WRITEDATA) {
      std::string summary = c.ListOut.substr(0, c.ListOut.size() - 1);
      EXPECT_TRUE(HasLine(relay, "AMOUNT DATA,메시지,A,," + summary + ",127.0.0.1,"));
    }
    if (c.Cmd == MSG_POLLSEND) {
      // Size lines before and after the handler, which writes the receipt.
      const std::string size = std::to_string(sent.size());
      const std::string line3 =
          "o GateWay : ADMIN MSG_POLLSEND 수신 받았습니다. 읽어야 할 자료 크기3 : " + size;
      const std::string line4 =
          "o GateWay : ADMIN MSG_POLLSEND 수신 받았습니다. 읽어야 할 자료 크기4 : " + size;
      ASSERT_TRUE(HasLine(relay, line4));
      const size_t at3 = LineAt(relay, line3), atReceipt = LineAt(relay, c.ReceiptLine),
                   at4 = LineAt(relay, line4);
      EXPECT_NE(at3, std::string::npos);
      EXPECT_LT(at3, atReceipt);
      EXPECT_LT(atReceipt, at4);
    }
  }
}

TEST(ClientForwardE2E, ReadReceiptGoesOutWith136Bytes) {
  RelayServer relay;
  TestClient a = relay.Login("A");
  auto receipt = [](uint32_t size, const std::string& text, const std::string& target) {
    TBytes p(TConfirmMsgPacket::SizeOf, 0);
    for (size_t i = 106; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);  // carried unchanged
    TPacketHeader{MSG_CONFIRMMSG, size}.Write(p.data());
    rec::PutText(p.data(), TConfirmMsgPacket::ConfirmText, TConfirmMsgPacket::ConfirmTextWidth,
                 text);
    rec::PutText(p.data(), TConfirmMsgPacket::SendID, TConfirmMsgPacket::SendIDWidth, "A");
    rec::PutText(p.data(), TConfirmMsgPacket::TargetID, TConfirmMsgPacket::TargetIDWidth, target);
    return p;
  };
  struct Case {
    uint32_t Size;
    std::string Text, Target;
    std::string Detail;
  };
  const std::vector<Case> cases = {
      {200, "read it", "B", "B (read it)"},
      {8, "", "C", "C ()"},
      {136, Cp949("읽음"), "", "(읽음)"},  // not forwarded
      {40, "later", "D", "D (later)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Size);
    const TBytes sent = receipt(c.Size, c.Text, c.Target);
    // The server reads 128 bytes behind the header whatever Size says.
    ASSERT_TRUE(a.Send(Join(sent, HeaderPacket(MSG_PING, 8))));
    ExpectHeaderOnly(a, MSG_PINGREPLY);
    EXPECT_TRUE(HasLine(relay, "AMOUNT DATA,수신확인,A,," + c.Detail + ",,"));
    if (c.Target.empty()) continue;
    // An earlier receipt without target would come first here.
    auto got = relay.Gateway().WaitForPacket(0, MSG_CONFIRMMSG, kWait);
    ASSERT_TRUE(got.has_value());
    TBytes expected = sent;
    rec::PutU32(expected.data(), 4, 136);
    EXPECT_EQ(*got, expected);
  }
}

// A packet that names another sender, or comes before a login, goes nowhere
// and writes no line, but is acknowledged where its command is; the same
// packet with the client's own ID goes through afterwards.
TEST(ClientForwardE2E, PacketsOfOtherUsersGoNowhereButAreAcknowledged) {
  RelayServer relay;
  TestClient a = relay.Login("A");
  TestClient stranger(relay.ListenPort());  // never logs in
  struct Case {
    uint32_t Cmd;
    const THeadLayout& Layout;
    uint32_t GatewayCmd;
    bool Ack;
  };
  const std::vector<Case> cases = {
      {MSG_WRITEDATA_1012, layouts::WriteData, MSG_WRITEDATA, true},
      {RESERVEMSG_WRITEDATA, layouts::WriteData, RESERVEMSG_WRITEDATA, true},
      {MSG_POLLSEND, layouts::PollSend, MSG_POLLSEND, true},
      {MSG_POLLSELECT, layouts::PollSelect, MSG_POLLSELECT, true},
      {ILJUNG_WRITEDATA_1027, layouts::Iljung, ILJUNG_WRITEDATA, true},
      {ILJUNG_WRITEDATA_1029, layouts::Iljung, ILJUNG_WRITEDATA_1029, false},
      {RESERVEILJUNG_WRITEDATA_1127, layouts::Iljung, RESERVEILJUNG_WRITEDATA, false},
  };
  struct Bad {
    TestClient* From;
    std::string Sender, List;
  };
  const std::vector<Bad> bads = {
      {&a, "Z", "bad1|"},         // another user
      {&a, "a", "bad2|"},         // case counts
      {&a, "", "bad3|"},          // no sender
      {&stranger, "A", "bad4|"},  // not logged in
      {&a, "A", ""},              // no recipients
      {&a, "A", "bad5"},          // no closing bar: nobody
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Cmd);
    for (const Bad& b : bads) {
      SCOPED_TRACE(b.Sender + " to '" + b.List + "'");
      // A schedule names no sender: only the client's login counts for it.
      if (c.Layout.SendID == 0 && b.From == &a && b.List.find('|') != std::string::npos) continue;
      const TBytes sent = Recipients(c.Cmd, c.Layout, {"part"}, b.List, b.Sender);
      ASSERT_TRUE(b.From->Send(Join(sent, HeaderPacket(MSG_PING, 8))));
      if (c.Ack) ExpectHeaderOnly(*b.From, MSG_ACK);
      ExpectHeaderOnly(*b.From, MSG_PINGREPLY);
    }
    // The gateway's next packet of that code is the good one; the trimmed
    // sender's ID passes.
    const TBytes good = Recipients(c.Cmd, c.Layout, {"part"}, "good1|", "A ");
    ASSERT_TRUE(a.Send(good));
    if (c.Ack) ExpectHeaderOnly(a, MSG_ACK);
    auto got = relay.Gateway().WaitForPacket(0, c.GatewayCmd, kWait);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, WithCmd(good, c.GatewayCmd));
  }

  // Read receipts: of another user, and before a login.
  auto receipt = [](const std::string& sender, const std::string& target) {
    TBytes p = NewPacket(MSG_CONFIRMMSG, TConfirmMsgPacket::SizeOf);
    rec::PutText(p.data(), TConfirmMsgPacket::SendID, TConfirmMsgPacket::SendIDWidth, sender);
    rec::PutText(p.data(), TConfirmMsgPacket::TargetID, TConfirmMsgPacket::TargetIDWidth, target);
    return p;
  };
  ASSERT_TRUE(a.Send(receipt("Z", "bad6")));
  ASSERT_TRUE(stranger.Send(receipt("A", "bad7")));
  ExpectPingAnswered(a);
  ExpectPingAnswered(stranger);
  ASSERT_TRUE(a.Send(receipt("A", "good2")));
  auto got = relay.Gateway().WaitForPacket(0, MSG_CONFIRMMSG, kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Text(*got, TConfirmMsgPacket::TargetID, 5), "good2");

  // The good packets' lines are there; nothing of the bad ones.
  EXPECT_TRUE(HasLine(relay, "AMOUNT DATA,수신확인,A,,good2 (),,"));
  EXPECT_TRUE(HasLine(relay, "메시지 수신 - Send ID : A ,  Recv ID : good1"));
  EXPECT_EQ(relay.CountInLog("bad"), 0u);
  EXPECT_EQ(relay.CountInLog("Recv ID : \r\n"), 0u);
}

// ---------------------------------------------------------------- the client's own affairs

TEST(ClientDispatchE2E, StateAliasAndStateReport) {
  RelayServer relay;
  TestClient a = relay.Login("A");
  TestClient stranger(relay.ListenPort());  // never logs in

  auto curState = [](uint32_t size, int32_t state, const std::string& id) {
    TBytes p = NewPacket(MSG_CURSTATE, TCurStatePacket::SizeOf);
    rec::PutU32(p.data(), 4, size);
    rec::PutI32(p.data(), TCurStatePacket::ServerSeq, 99);
    rec::PutI32(p.data(), TCurStatePacket::State, state);
    rec::PutText(p.data(), TCurStatePacket::UserID, TCurStatePacket::UserIDWidth, id);
    return p;
  };
  // Another user's ID, and a client that has not logged in: ignored.
  ASSERT_TRUE(a.Send(curState(36, 7, "B")));
  ASSERT_TRUE(stranger.Send(curState(36, 8, "A")));
  ExpectPingAnswered(stranger);
  // Size 40 written, 36 bytes sent: the ping right behind is the next header.
  const TBytes own = curState(40, 3, "A");
  ASSERT_TRUE(a.Send(Join(own, HeaderPacket(MSG_PING, 8))));
  auto pong = NextReply(a);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(*pong, HeaderPacket(MSG_PINGREPLY, 8));
  auto state = relay.Gateway().WaitForPacket(0, MSG_CURSTATE, kWait);
  ASSERT_TRUE(state.has_value());
  TBytes expected = own;
  rec::PutU32(expected.data(), 4, 36);
  rec::PutI32(expected.data(), 8, 3);
  EXPECT_EQ(*state, expected);

  // Aliases.
  auto alias = [](uint32_t size, const std::string& id, const std::string& text) {
    TBytes p(size, 0);
    TPacketHeader{MSG_CURALIAS, size}.Write(p.data());
    rec::PutI32(p.data(), TCurAliasPacket::ServerSeq, 99);
    rec::PutText(p.data(), TCurAliasPacket::UserID, TCurAliasPacket::UserIDWidth, id);
    for (size_t i = 32; i < 52; ++i) p[i] = static_cast<uint8_t>(i);  // carried unchanged
    rec::PutText(p.data(), TCurAliasPacket::Alias, size - 52, text);
    return p;
  };
  ASSERT_TRUE(stranger.Send(alias(60, "A", "zzz")));
  ExpectPingAnswered(stranger);
  struct Case {
    uint32_t Size;
    std::string Id, Alias;
    bool Taken;
    std::string Logged;  // the alias as its line shows it
  };
  const std::vector<Case> cases = {
      {60, "B", "yyy", false, ""},
      {60, "A", "abc", true, "abc"},
      {52, "A", "", true, ""},
      // Fills the packet (no NUL); the line shows its first 256 bytes.
      {1024, "A", std::string(972, 'x'), true, std::string(256, 'x') + "...(972 bytes)"},
      {53, "A", "k", true, "k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Size);
    const TBytes sent = alias(c.Size, c.Id, c.Alias);
    ASSERT_TRUE(a.Send(Join(sent, HeaderPacket(MSG_PING, 8))));
    auto reply = NextReply(a);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, HeaderPacket(MSG_PINGREPLY, 8));
    if (!c.Taken) continue;
    // An ignored alias would come first here.
    auto got = relay.Gateway().WaitForPacket(0, MSG_CURALIAS, kWait);
    ASSERT_TRUE(got.has_value());
    TBytes expectedAlias = sent;
    rec::PutI32(expectedAlias.data(), 8, 3);
    EXPECT_EQ(*got, expectedAlias);
    EXPECT_TRUE(HasLine(relay, "o Work : Change Alias: UserID=A, Alias=" + c.Logged));
  }
  EXPECT_EQ(relay.CountInLog("Change Alias"), 4u);

  // The state report: Size 40 whatever the client wrote, the server's number.
  TBytes report(TStateReportPacket::SizeOf, 0);
  TPacketHeader{MSG_STATEREPORT, 44}.Write(report.data());
  rec::PutI32(report.data(), TStateReportPacket::ServerSeq, 99);
  for (size_t i = 12; i < 36; ++i) report[i] = static_cast<uint8_t>(0xA0 + i);
  rec::PutI32(report.data(), TStateReportPacket::State, 5);
  ASSERT_TRUE(a.Send(Join(report, HeaderPacket(MSG_PING, 8))));
  auto echo = NextReply(a);
  ASSERT_TRUE(echo.has_value());
  TBytes expectedReport = report;
  rec::PutU32(expectedReport.data(), 4, 40);
  rec::PutI32(expectedReport.data(), 8, 3);
  EXPECT_EQ(*echo, expectedReport);
  auto after = NextReply(a);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, HeaderPacket(MSG_PINGREPLY, 8));
  auto forwarded = relay.Gateway().WaitForPacket(0, MSG_STATEREPORT, kWait);
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_EQ(*forwarded, expectedReport);
}

TEST(ClientDispatchE2E, PingHeaderOnlyCommandsAndLogout) {
  RelayServer relay;
  TestClient a = relay.Login("A");

  ASSERT_TRUE(a.Send(HeaderPacket(MSG_PING, 8)));
  ExpectHeaderOnly(a, MSG_PINGREPLY);
  EXPECT_TRUE(a.Silent(std::chrono::milliseconds(200)));

  // Nothing is read behind these headers, whatever Size says.
  struct Case {
    uint32_t Cmd, Size;
  };
  const std::vector<Case> cases = {
      {DB_BUDDYCHANGE, 8}, {MSG_1005, 8}, {MSG_1005, 16}, {MSG_1013, 8}, {MSG_1017, 8},
      {MSG_1019, 8},       {MSG_1023, 8}, {MSG_KEEPALIVE, 8}, {MSG_KEEPALIVE, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Cmd) + "/" + std::to_string(c.Size));
    ASSERT_TRUE(a.Send(Join(HeaderPacket(c.Cmd, c.Size), HeaderPacket(MSG_PING, 8))));
    ExpectHeaderOnly(a, MSG_PINGREPLY);
  }
  // MSG_1033 is read whole by its Size and dropped.
  TBytes skipped(400, 0x33);
  TPacketHeader{MSG_1033, 400}.Write(skipped.data());
  ASSERT_TRUE(a.Send(Join(skipped, HeaderPacket(MSG_PING, 8))));
  ExpectHeaderOnly(a, MSG_PINGREPLY);
  EXPECT_TRUE(a.Silent(std::chrono::milliseconds(200)));

  // Logout: no reply, the connection closes, what follows is not read.
  TestClient b = relay.Login("B");
  ASSERT_TRUE(b.Send(Join(HeaderPacket(MSG_LOGOUT, 8), HeaderPacket(MSG_PING, 8))));
  EXPECT_TRUE(ClosedWithoutReply(b));
  ExpectPingAnswered(a);

  EXPECT_EQ(relay.CountInLog("Fail"), 0u);
  EXPECT_EQ(relay.CountInLog("Exception"), 0u);
}

// ---------------------------------------------------------------- malformed packets

TEST(ClientDispatchE2E, MalformedPacketEndsOnlyItsConnection) {
  RelayServer relay;
  TestClient keeper = relay.Login("keeper");
  auto message = [](auto change) {
    TBytes p = msgclient::MessagePacket("m", "hello", {"r1", "r2"});
    change(p);
    return p;
  };
  auto withField = [](uint32_t cmd, const THeadLayout& layout, uint32_t field, int32_t value) {
    TBytes p = Recipients(cmd, layout, {"aa", "bb", "cc"}, "r1|", "m");
    rec::PutI32(p.data(), field, value);
    return p;
  };
  auto header = [](uint32_t cmd, uint32_t size, size_t body) {
    return Join(HeaderPacket(cmd, size), TBytes(body, 0));
  };
  struct Case {
    const char* Name;
    TBytes Bytes;
  };
  const std::vector<Case> cases = {
      {"message, Size below its head", header(MSG_WRITEDATA_1012, 100, 92)},
      {"message, Size of a header alone", header(MSG_WRITEDATA_1012, 8, 0)},
      {"message, part beyond Size",
       message([](TBytes& p) { rec::PutI32(p.data(), 440, 1000); })},
      {"message, list one byte beyond Size",
       message([](TBytes& p) { rec::PutI32(p.data(), 448, 7); })},
      {"reserved message, negative list length",
       withField(RESERVEMSG_WRITEDATA, layouts::WriteData, 448, -1)},
      {"poll, negative part length", withField(MSG_POLLSEND, layouts::PollSend, 176, -2)},
      {"poll answer, negative part length",
       withField(MSG_POLLSELECT, layouts::PollSelect, 84, -2)},
      {"schedule 1027, Size below its head", header(ILJUNG_WRITEDATA_1027, 300, 292)},
      {"schedule 1127, list beyond Size",
       withField(RESERVEILJUNG_WRITEDATA_1127, layouts::Iljung, 384, 50)},
      {"schedule 1029, Size above 16 MiB", header(ILJUNG_WRITEDATA_1029, (16u << 20) + 1, 0)},
      {"alias, Size 40", header(MSG_CURALIAS, 40, 32)},
      {"alias, Size 2000", header(MSG_CURALIAS, 2000, 44)},
      {"chat 2010, Size below its head", header(CHAT_DATA_2010, 100, 92)},
      {"MSG_6001, Size below its head", header(MSG_6001, 20, 12)},
      {"file data, Size above 16 MiB", header(MSG_FILEDATA, 0xFFFFFFFFu, 0)},
      {"MSG_1033, Size above 16 MiB", header(MSG_1033, (16u << 20) + 1, 312)},
  };
  std::vector<std::pair<uint32_t, uint32_t>> expectedLines;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestClient bad = relay.Login("m" + std::to_string(++n));
    // Whatever the server might take as a next packet: a ping.
    ASSERT_TRUE(bad.Send(Join(c.Bytes, HeaderPacket(MSG_PING, 8))));
    EXPECT_TRUE(ClosedWithoutReply(bad));
    expectedLines.emplace_back(U32(c.Bytes, 0), U32(c.Bytes, 4));
    ExpectPingAnswered(keeper);
  }

  // One line each, naming the packet as the client sent it.
  ASSERT_TRUE(WaitUntil(
      [&] { return relay.CountInLog("o Error : Client Packet Fail") >= cases.size(); }, kWait));
  const std::string log = relay.Log();
  const std::string cmdText = "o Error : Client Packet Fail Cmd = ", sizeText = " Size = ";
  std::vector<std::pair<uint32_t, uint32_t>> lines;
  for (size_t at = log.find(cmdText); at != std::string::npos; at = log.find(cmdText, at + 1)) {
    size_t end = 0;
    const unsigned long cmd = std::stoul(log.substr(at + cmdText.size()), &end);
    const size_t sizeAt = at + cmdText.size() + end;
    ASSERT_EQ(log.compare(sizeAt, sizeText.size(), sizeText), 0) << log.substr(at, 80);
    lines.emplace_back(cmd, std::stoul(log.substr(sizeAt + sizeText.size())));
  }
  EXPECT_EQ(lines, expectedLines);

  // Nothing of them reached the gateway: only registration, logins and
  // keep-alives did.
  for (const TBytes& p : relay.Gateway().Received(0)) {
    const uint32_t cmd = U32(p, 0);
    EXPECT_TRUE(cmd == ADMIN_SERVER_REGISTER || cmd == ADMIN_USER_LOGIN || cmd == MSG_KEEPALIVE)
        << cmd;
  }
}

}  // namespace
