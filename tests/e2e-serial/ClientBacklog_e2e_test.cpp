// No thread of the real program waits for a client to read: what a client
// does not take waits in its own backlog, everybody else goes on, a client
// that has stopped reading is cut (its lost packets going back to the
// gateway as failed writes), and one that reads slowly is not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/IdBacklogSender.h"
#include "platform/Text.h"
#include "server/Msg_SvrConst.h"
#include "server/RecipientPacket.h"
#include "support/Recipients.h"
#include "support/RelayServer.h"
#include "tools/msgclient/ClientPackets.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kWait = std::chrono::seconds(10);
// A client that takes nothing is cut as stalled within this.
constexpr auto kStalledWithin =
    std::chrono::milliseconds(plat::TIdBacklogSender::kStallMs) + std::chrono::seconds(10);

// A logged-in client that never reads a byte.
TestClient Mute(RelayServer& relay, const std::string& id) {
  TestClient client = relay.LoginKnown(id);
  client.ShrinkReceiveBuffer();
  return client;
}

// A chat of n content bytes, its number at the front of the content.
TBytes NumberedChat(uint32_t number, size_t n, const std::string& list) {
  std::string content(n, static_cast<char>('a' + number % 26));
  content.replace(0, 8, std::to_string(10000000 + number));
  return msgclient::RecipientPacket(CHAT_DATA, layouts::Chat, {"room|A", content}, list);
}


// A ping is answered within the limit.
bool Answers(TestClient& client, std::chrono::milliseconds limit) {
  if (!client.Send(HeaderPacket(MSG_PING, 8))) return false;
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    auto p = client.ReadPacket(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now()));
    if (!p) return false;
    if (U32At(*p, 0) == MSG_PINGREPLY) return true;
  }
  return false;
}

}  // namespace

// A client that sends chats to one that never reads and to one that does:
// it keeps answering pings, the reader gets every chat once, whole and in
// order, and the one that never reads is cut once it has taken nothing for
// a while; each chat it never had goes back to the gateway in its name.
TEST(ClientBacklogE2E, LocalSenderToANonReaderGoesOn) {
  RelayServer relay;
  TestClient a = relay.LoginKnown("A");
  TestClient b = Mute(relay, "B");
  TestClient c = relay.LoginKnown("C");

  constexpr uint32_t kChats = 48;  // 24 MB for each: far more than B's socket takes
  std::atomic<uint32_t> got{0};
  std::thread reading([&] {
    for (uint32_t n = 0; n < kChats; ++n) {
      auto p = c.ReadPacket(kWait);
      if (!p) return;
      if (*p != NumberedChat(n, 512 << 10, "B|C|")) return;
      ++got;
    }
  });
  for (uint32_t n = 0; n < kChats; ++n) {
    ASSERT_TRUE(a.Send(NumberedChat(n, 512 << 10, "B|C|")));
    if (n % 8 == 7) {
      EXPECT_TRUE(Answers(a, std::chrono::seconds(1))) << "after chat " << n;
    }
  }
  reading.join();
  EXPECT_EQ(got.load(), kChats);
  EXPECT_TRUE(c.Silent(std::chrono::milliseconds(100)));  // nothing twice

  // A message and another chat for B, sent together: the message reaches
  // the gateway and is acknowledged at once.
  TBytes both = msgclient::MessagePacket("A", "after the chats", {"X"});
  const TBytes more = NumberedChat(kChats, 1000, "B|");
  both.insert(both.end(), more.begin(), more.end());
  ASSERT_TRUE(a.Send(both));
  auto ack = a.ReadPacket(std::chrono::seconds(1));
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(U32At(*ack, 0), MSG_ACK);
  EXPECT_TRUE(relay.Gateway().WaitForPacket(relay.Session(), MSG_WRITEDATA, kWait).has_value());

  EXPECT_TRUE(relay.WaitForLog("o Work : Send Backlog Stalled, Connection Close : UserID=B",
                               kStalledWithin));
  // The chats B never had come back, rebuilt for B alone, in order: a run
  // that ends with the last one.
  auto backFor = [](uint32_t n) {
    return RebuiltAs(NumberedChat(n, 512 << 10, "B|C|"), layouts::Chat, "B|");
  };
  std::vector<TBytes> back;
  ASSERT_TRUE(WaitUntil([&] {
    back.clear();
    for (const TBytes& p : relay.Gateway().Received(relay.Session()))
      if (U32At(p, 0) == CHAT_DATA) back.push_back(p);
    return !back.empty() &&
           back.back() == RebuiltAs(NumberedChat(kChats, 1000, "B|"), layouts::Chat, "B|");
  }, kWait));
  back.pop_back();
  ASSERT_LE(back.size(), kChats);
  const uint32_t first = kChats - static_cast<uint32_t>(back.size());
  for (uint32_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], backFor(first + i)) << i;
  EXPECT_TRUE(Answers(a, std::chrono::seconds(1)));
}

// A gateway delivery or broadcast to clients that never read holds up
// nobody: a reader has every broadcast and its own message at once, however
// many do not read and whatever waits for them; those are cut later, and
// what they never had goes back to the gateway as each kind returns it.
TEST(ClientBacklogE2E, DeliveriesAndBroadcastsWith20NonReadersReachAReaderAtOnce) {
  RelayServer relay;
  std::vector<TestClient> mute;
  for (int i = 0; i < 20; ++i) mute.push_back(Mute(relay, "mute" + std::to_string(100 + i)));
  TestClient reader = relay.LoginKnown("reader");

  // 2.4 MB of broadcasts, then 6 MB of schedule (unwatched) and of message
  // (watched) for the first of them, then a message for the reader.
  constexpr int kBroadcasts = 2000;
  for (int i = 0; i < kBroadcasts; ++i) {
    TBytes p = NewPacket(DB_GET_USERDATA, 1200);
    rec::PutU32(p.data(), 8, static_cast<uint32_t>(i));
    ASSERT_TRUE(relay.Gateway().Send(0, p));
  }
  const TBytes schedule =
      Stamped(ILJUNG_WRITEDATA, layouts::Iljung, {std::string(6 << 20, 's'), "x"}, "mute100|");
  const TBytes big = NumberedMessage(1, 6 << 20, "mute100|");
  ASSERT_TRUE(relay.Gateway().Send(0, schedule));
  ASSERT_TRUE(relay.Gateway().Send(0, big));
  const auto sent = Clock::now();
  ASSERT_TRUE(relay.Gateway().Send(0, NumberedMessage(2, 100, "reader|")));

  int broadcasts = 0;
  for (;;) {
    auto p = reader.ReadPacket(kWait);
    ASSERT_TRUE(p.has_value()) << "after " << broadcasts << " broadcasts";
    if (U32At(*p, 0) == DB_GET_USERDATA) {
      EXPECT_EQ(U32At(*p, 8), static_cast<uint32_t>(broadcasts));
      ++broadcasts;
      continue;
    }
    EXPECT_EQ(*p, NumberedMessage(2, 100, "reader|"));
    break;
  }
  EXPECT_EQ(broadcasts, kBroadcasts);
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(2));

  // Cut once they have taken nothing for a while; the first one's message
  // and schedule go back to the gateway (a schedule with one more "|").
  EXPECT_TRUE(relay.WaitForLog("Find Lock Criminal Peer Connection", std::chrono::seconds(15)));
  std::vector<TBytes> returns;
  EXPECT_TRUE(WaitUntil([&] {
    returns = relay.Gateway().Returns(relay.Session());
    return returns.size() >= 2;
  }, std::chrono::seconds(60)));
  EXPECT_EQ(returns, (std::vector<TBytes>{RebuiltAs(schedule, layouts::Iljung, "mute100||"),
                                          RebuiltAs(big, layouts::WriteData, "mute100|")}));
  EXPECT_TRUE(Answers(reader, std::chrono::seconds(1)));
}

// A client that reads slowly but steadily (200 KB/s) is never cut while
// what waits for it stays within its backlog's bound; it gets everything,
// whole and in order.
TEST(ClientBacklogE2E, SlowButSteadyReaderIsNotCut) {
  RelayServer relay;
  TestClient slow = relay.LoginKnown("slow");
  constexpr uint32_t kMessages = 100;  // 6 MB: more than the sockets take
  for (uint32_t n = 0; n < kMessages; ++n)
    ASSERT_TRUE(relay.Gateway().Send(0, NumberedMessage(n, 60000, "slow|")));
  Bytes all;
  const size_t total = kMessages * NumberedMessage(0, 60000, "slow|").size();
  while (all.size() < total) {
    auto chunk = slow.Read(std::min<size_t>(20000, total - all.size()), kWait);
    ASSERT_TRUE(chunk.has_value()) << "after " << all.size() << " bytes";
    all.insert(all.end(), chunk->begin(), chunk->end());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (uint32_t n = 0; n < kMessages; ++n) {
    const TBytes expected = NumberedMessage(n, 60000, "slow|");
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), all.begin() + n * expected.size()))
        << n;
  }
  EXPECT_EQ(relay.CountInLog("Find Lock Criminal Peer Connection"), 0u);
  EXPECT_EQ(relay.CountInLog("Send Backlog"), 0u);
  EXPECT_TRUE(Answers(slow, std::chrono::seconds(1)));
}

// A connection's close never waits behind what waits for it: a client that
// never reads and to which chats pile up logs out (or sends a packet that
// ends its connection); its connection goes once the rest has had its time,
// and the sender is served throughout.
TEST(ClientBacklogE2E, CloseOfAClientWithAStuckBacklogDoesNotWaitForIt) {
  RelayServer relay;
  TestClient a = relay.LoginKnown("A");
  std::vector<TestClient> stuck;
  stuck.push_back(Mute(relay, "B1"));
  stuck.push_back(Mute(relay, "B2"));
  for (uint32_t n = 0; n < 24; ++n)
    ASSERT_TRUE(a.Send(NumberedChat(n, 512 << 10, "B1|B2|")));
  ASSERT_TRUE(Answers(a, std::chrono::seconds(1)));
  ASSERT_TRUE(stuck[0].Send(HeaderPacket(MSG_LOGOUT, 8)));
  ASSERT_TRUE(stuck[1].Send(HeaderPacket(CHAT_DATA, (16u << 20) + 1)));  // a malformed packet
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Answers(a, std::chrono::seconds(1)));
  EXPECT_TRUE(relay.WaitForLog("o Work : Send Backlog Stalled, Connection Close : UserID=B1",
                               kStalledWithin));
  EXPECT_TRUE(relay.WaitForLog("o Work : Send Backlog Stalled, Connection Close : UserID=B2",
                               kStalledWithin));
  for (TestClient& s : stuck) EXPECT_TRUE(s.WaitClosed(kWait));
  EXPECT_TRUE(Answers(a, std::chrono::seconds(1)));
}
