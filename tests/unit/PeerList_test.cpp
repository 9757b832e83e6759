// The connection list in process: its order, look-up, broadcasts and the
// duplicate-login notice, against real client sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>

#include "platform/Text.h"
#include "server/Msg_SvrConst.h"
#include "support/InProcessServer.h"
#include "support/ServerProcess.h"

using namespace testing_support;

namespace {

// Gives each test a server of its own, so the connection counts and log line counts in the tests
// start from nothing.
class PeerList : public ::testing::Test {
 protected:
  // The listener must run before a test body opens its first client, since the clients connect to
  // the server's listen port.
  void SetUp() override { server.StartListener(); }

  TMainForm& Form() { return server.Form(); }
  std::string IdOf(const TIdPeerThreadRef& peer) { return peer ? ClientIdOf(*peer) : "<none>"; }

  // The list is in key order, connections without a login first.
  void ExpectOrdered() {
    // Held for the whole walk, so that a connection that joins or leaves cannot change Items
    // between the two reads of a pair.
    std::lock_guard<plat::TCriticalSection> g(*GPeerListLock);
    const auto& items = Form().FPeerList->Items;
    // Starting at 1 lets an empty list or a single entry pass. Equal neighbours are accepted, as
    // several connections without a login may stand side by side.
    for (size_t i = 1; i < items.size(); ++i)
      EXPECT_LE(TMainForm::CompareClientID(*items[i - 1], *items[i]), 0) << "at " << i;
  }

  InProcessServer server;
};

}  // namespace

// Trimming applies to the key that is looked up, not to the stored ID. "  user1\t" finds user1,
// but "zed " is cut to "zed", which differs from the stored four bytes, so neither spelling finds
// that client. An empty or blank key finds nothing, even though one client logged in with an empty
// ID.
TEST_F(PeerList, FindsByTrimmedIdEveryByteCounting) {
  const std::string korean = plat::Cp949("가나다");  // bytes from 0xB0 up
  std::vector<TestClient> clients;
  for (const std::string& id : {std::string("user1"), std::string("User1"), korean,
                                std::string("zed "), std::string("a")})
    clients.push_back(server.LoggedInClient(id));
  clients.push_back(server.LoggedInClient(""));  // logged in with an empty ID
  TestClient silent(server.ListenPort());
  // Five named clients, the one with the empty ID and the silent one make 7.
  ASSERT_TRUE(server.WaitForConnections(7));
  ExpectOrdered();

  struct Case {
    std::string Key;
    std::string Found;  // "<none>" when nothing is found
  };
  const std::vector<Case> cases = {
      {"user1", "user1"},   {"  user1\t", "user1"}, {"User1", "User1"},
      {"USER1", "<none>"},  {korean, korean},       {" " + korean + " ", korean},
      {"zed", "<none>"},    {"zed ", "<none>"},     {"", "<none>"},
      {"   ", "<none>"},    {"a", "a"},             {"user", "<none>"},
      {"user10", "<none>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IdOf(Form().FindPeer(*Form().FPeerList, c.Key)), c.Found) << "key [" << c.Key << "]";

  // Keys of high bytes sort after every ASCII key.
  std::lock_guard<plat::TCriticalSection> g(*GPeerListLock);
  // This holds only if bytes compare as unsigned: 0xB0 is 176, above 'z' at 122, while as a signed
  // char it would be negative and sort first.
  EXPECT_EQ(ClientIdOf(*Form().FPeerList->Items.back()), korean);
  EXPECT_EQ(ClientIdOf(*Form().FPeerList->Items.front()), "");
}

TEST_F(PeerList, StaysOrderedAndSearchableWithManyConnections) {
  // The fixed seed gives the same IDs in each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) {
    std::string id = "u" + std::to_string(random() % 100000);
    if (i % 10 == 0) id = plat::Cp949("사용자") + std::to_string(i);
    // A repeated number is dropped, so ids may hold fewer than 150 entries; the counts below
    // therefore use ids.size().
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  std::vector<TestClient> clients;
  // Logged in in the order of ids, so clients[i] belongs to ids[i]; the closing loop relies on
  // that.
  for (const std::string& id : ids) clients.push_back(server.LoggedInClient(id));
  for (int i = 0; i < 5; ++i) clients.emplace_back(server.ListenPort());
  ASSERT_TRUE(server.WaitForConnections(ids.size() + 5));
  ExpectOrdered();
  for (const std::string& id : ids) EXPECT_EQ(IdOf(Form().FindPeer(*Form().FPeerList, id)), id);

  // Half of them leave; the rest are still found and the list keeps its order.
  for (size_t i = 0; i < ids.size(); i += 2) clients[i].Close();
  // The even positions leave, which is half rounded up: of 150 IDs 75 go and 80 connections
  // remain, of 149 also 75 go and 79 remain. The 5 silent connections stay.
  ASSERT_TRUE(server.WaitForConnections(ids.size() + 5 - (ids.size() + 1) / 2));
  ExpectOrdered();
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(IdOf(Form().FindPeer(*Form().FPeerList, ids[i])), i % 2 ? ids[i] : "<none>");
}

// The list first reads kilo, mike. If the new ID were stored without moving the entry, it would
// read kilo, alpha and ExpectOrdered would fail.
TEST_F(PeerList, SecondLoginOnOneConnectionMovesItsKey) {
  TestClient client = server.LoggedInClient("mike");
  TestClient other = server.LoggedInClient("kilo");
  client.Send(LoginPacket("alpha", "A"));
  ASSERT_TRUE(client.Read(88).has_value());
  // Polled, because the answer to the login does not prove that the list already shows the new
  // key.
  ASSERT_TRUE(WaitUntil([&] { return Form().FindPeer(*Form().FPeerList, "alpha") != nullptr; }));
  EXPECT_EQ(Form().FindPeer(*Form().FPeerList, "mike"), nullptr);
  ExpectOrdered();
}

TEST_F(PeerList, BroadcastReachesLoggedInClientsOnly) {
  TestClient a = server.LoggedInClient("alice");
  TestClient b = server.LoggedInClient("bob");
  TestClient c = server.LoggedInClient("carol");
  std::vector<TestClient> silent;
  for (int i = 0; i < 3; ++i) silent.emplace_back(server.ListenPort());
  ASSERT_TRUE(server.WaitForConnections(6));
  ASSERT_TRUE(WaitUntil([&] {  // each accepted connection has its record
    std::lock_guard<plat::TCriticalSection> g(*GPeerListLock);
    for (const TIdPeerThreadRef& peer : Form().FPeerList->Items)
      if (!ClientOf(*peer)) return false;
    return true;
  }));
  // carol has said she logs out; her connection is still open.
  ClientOf(*Form().FindPeer(*Form().FPeerList, "carol"))->Mem_Logout.store(true);

  Bytes packet = HeaderPacket(DB_BUDDYCHANGE, 28);
  // Only the bytes added behind the header take the filler 0x5A; what HeaderPacket wrote stays as
  // it was.
  packet.resize(28, 0x5A);
  Form().BroadcastCopy(packet.data(), 28, nullptr);
  for (TestClient* client : {&a, &b}) {
    auto got = client->Read(28);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, packet);
  }
  for (TestClient* client : {&c, &silent[0], &silent[1], &silent[2]})
    EXPECT_TRUE(client->Silent(std::chrono::milliseconds(50)));
  // One line for each connection passed over: carol and the three silent ones. This wait has to
  // come before the second broadcast, whose lines contain the same text and would raise the count.
  ASSERT_TRUE(WaitUntil([&] { return server.CountInLog("Send Admin BoradCast UserInfo Not Find") == 4; }));
  EXPECT_TRUE(std::regex_search(
      server.SystemLog(), std::regex(R"(\d \d\d:\d\d:\d\d:\d{3} Send Admin BoradCast UserInfo Not Find\d{8} \d\d:\d\d:\d\d:\d{3}\r\n)")));
  // Checked now because the next broadcast writes lines with exactly this prefix.
  EXPECT_EQ(server.CountInLog("o GateWay : Send Admin"), 0u);

  // The status broadcast writes the same way, its lines with the gateway prefix.
  Form().BroadcastBuffer(packet.data(), 28, nullptr);
  EXPECT_TRUE(a.Read(28).has_value());
  EXPECT_TRUE(b.Read(28).has_value());
  EXPECT_TRUE(WaitUntil([&] { return server.CountInLog("o GateWay : Send Admin BoradCast UserInfo Not Find") == 4; }));
}

TEST_F(PeerList, DuplicateLoginNotice) {
  TestClient dup = server.LoggedInClient("dupe");
  TestClient other = server.LoggedInClient("other");
  const std::string line79(79, '=');
  // The logins' own lines first, so that none falls among the notice's.
  ASSERT_TRUE(WaitUntil([&] { return server.CountInLog("o Stat : |connect|") == 2; }));

  TBytes notice = NewPacket(ADMIN_USER_DUP_USER, TDupUserPacket::SizeOf);
  rec::PutText(notice.data(), TDupUserPacket::UserID, TDupUserPacket::UserIDWidth, "dupe");
  Form().NotifyDuplicateUser(notice.data(), TDupUserPacket::SizeOf, nullptr);
  // The client is sent a bare 8-byte header with the same command, not the notice with its user
  // ID; the silence checked below shows that nothing follows it.
  auto got = dup.Read(8);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(U32At(*got, 0), ADMIN_USER_DUP_USER);
  EXPECT_EQ(U32At(*got, 4), 8u);
  EXPECT_TRUE(dup.Silent(std::chrono::milliseconds(50)));
  EXPECT_TRUE(other.Silent(std::chrono::milliseconds(10)));
  // The result is used without a null check, so this relies on the notice leaving dupe in the
  // list.
  uint32_t tid = Form().FindPeer(*Form().FPeerList, "dupe")->ThreadID();
  // The line end is part of the search, so that thread 12 is not found in a line about thread 123.
  ASSERT_TRUE(server.WaitForLog("SEND DUP USER Thread Id " + std::to_string(tid) + "\r\n"));
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} )";
  // The closing line may reach the file in the writer's next batch.
  EXPECT_TRUE(WaitUntil([&] {
    // The pattern joins three complete lines, so it also fails when another line falls between the
    // two rules and the message.
    return std::regex_search(server.SystemLog(),
                             std::regex(stamp + "={79}\r\n" + stamp + "SEND DUP USER Thread Id " +
                                        std::to_string(tid) + "\r\n" + stamp + "={79}\r\n"));
  }));

  // An ID nobody here carries; and one filling all 32 bytes without a NUL.
  rec::PutText(notice.data(), TDupUserPacket::UserID, TDupUserPacket::UserIDWidth,
               std::string(32, 'x'));
  Form().NotifyDuplicateUser(notice.data(), TDupUserPacket::SizeOf, nullptr);
  ASSERT_TRUE(server.WaitForLog("DUP USER NO FIND "));
  EXPECT_EQ(server.CountInLog(line79), 4u);
  EXPECT_TRUE(dup.Silent(std::chrono::milliseconds(50)));
}
