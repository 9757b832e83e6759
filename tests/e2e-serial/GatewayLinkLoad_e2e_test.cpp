// The gateway's link under load, against a gateway played here: the program
// keeps reading what the gateway sends while its own writes to the gateway
// wait; a client's acknowledgements go out before its thread waits for room
// in the gateway's queue; and with the link dropped again and again every
// packet the gateway sent reaches its client, whole and in order.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Text.h"
#include "server/Msg_SvrConst.h"
#include "server/RecipientPacket.h"
#include "support/Packets.h"
#include "support/Recipients.h"
#include "support/ScriptedGateway.h"
#include "tools/msgclient/ClientPackets.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kWait = std::chrono::seconds(10);

// Reads and drops everything a client is sent, counting the packets with
// the given Cmd, until stopped.
class Drain {
 public:
  Drain(TestClient& client, uint32_t cmd)
      : FThread([this, &client, cmd] {
          while (!FStop.load()) {
            auto p = client.ReadPacket(std::chrono::milliseconds(200));
            if (p && U32At(*p, 0) == cmd) ++FCount;
          }
        }) {}
  ~Drain() {
    FStop.store(true);
    FThread.join();
  }
  int Count() const { return FCount.load(); }

 private:
  std::atomic<bool> FStop{false};
  std::atomic<int> FCount{0};
  std::thread FThread;
};

}  // namespace

// A gateway that stops reading: the program's writer waits for it, and the
// program still reads and carries out what the gateway sends meanwhile: a
// reading client gets its messages at once (and its chats; nobody is cut
// for it), and the disconnect command drops the link, which is made again.
TEST(GatewayLinkLoadE2E, GatewayThatStopsReadingIsStillReadFrom) {
  ScriptedGateway gw;
  TestClient a = gw.Login("A");
  TestClient r = gw.Login("R");
  Drain acks(a, MSG_ACK);
  std::atomic<int> chats{0}, messages{0};
  std::atomic<bool> stop{false};
  std::thread reading([&] {
    while (!stop.load()) {
      auto p = r.ReadPacket(std::chrono::milliseconds(200));
      if (!p) continue;
      if (U32At(*p, 0) == CHAT_DATA) ++chats;
      if (U32At(*p, 0) == MSG_WRITEDATA) ++messages;
    }
  });

  // A's messages fill the link and the gateway's queue behind it, until A
  // is held back; its chats to R go on meanwhile.
  std::thread sending([&] {
    const TBytes message = msgclient::MessagePacket("A", std::string(64 << 10, 'm'), {"X"});
    const TBytes chat = msgclient::ChatPacket("room|A", "hi", {"R"});
    for (int i = 0; i < 3000 && !stop.load(); ++i) {
      if (!a.Send(message)) return;
      if (i % 10 == 0 && !a.Send(chat)) return;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return chats.load() >= 20; }, kWait));
  ASSERT_TRUE(WaitUntil([&] {  // no acknowledgement for a second: A waits for room
    const int before = acks.Count();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return acks.Count() == before;
  }, std::chrono::seconds(60)));

  const auto sent = Clock::now();
  for (uint32_t n = 0; n < 50; ++n) ASSERT_TRUE(gw.Link().Send(NumberedMessage(n, 1000, "R|")));
  ASSERT_TRUE(WaitUntil([&] { return messages.load() == 50; }, kWait));
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(1));

  ASSERT_TRUE(gw.Link().Send(HeaderPacket(ADMIN_SERVER_DISCONNECT, 8)));
  EXPECT_TRUE(gw.Process().WaitForLog("o GateWay : GateWayBufferThread GATEWAY_CLIENT_DISABLE",
                                      std::chrono::seconds(3)));
  EXPECT_TRUE(gw.AcceptAgain(std::chrono::seconds(15)));
  stop.store(true);
  sending.join();
  reading.join();
  EXPECT_EQ(CountOccurrences(gw.Process().SystemLog(), "Criminal"), 0u);
}

// A gateway that answers each message with a blocking write on its one
// thread, which reads only once that write is done: traffic flows in both
// directions until the last message, however large they are.
TEST(GatewayLinkLoadE2E, GatewayThatAnswersWithBlockingWritesNeverStalls) {
  ScriptedGateway gw;
  std::vector<TestClient> senders;
  for (int i = 0; i < 4; ++i) senders.push_back(gw.Login("A" + std::to_string(i)));
  std::vector<std::unique_ptr<Drain>> acks;
  for (TestClient& a : senders) acks.push_back(std::make_unique<Drain>(a, MSG_ACK));
  TestClient r = gw.Login("R");
  struct Size {
    size_t Bytes;
    int Count;  // per sender
  };
  int round = 0;
  for (const Size& s : {Size{16 << 10, 1500}, Size{64 << 10, 400}, Size{2 << 20, 15}}) {
    SCOPED_TRACE(s.Bytes);
    ++round;
    const int all = s.Count * static_cast<int>(senders.size());
    // The gateway: every message it reads goes back to R, written in full
    // before it reads the next. It keeps no more than 16 MiB on the way to
    // R, far within what may wait for a client, so that R, which reads as
    // fast as it can, is never cut for falling behind while it is not
    // scheduled.
    std::atomic<int> echoed{0}, got{0};
    const int window = std::max(4, static_cast<int>((16u << 20) / s.Bytes));
    std::thread gateway([&] {
      while (echoed.load() < all) {
        auto p = gw.Link().ReadPacket(kWait);
        if (!p) return;
        if (U32At(*p, 0) != MSG_WRITEDATA) continue;
        if (!WaitUntil([&] { return echoed.load() - got.load() < window; }, kWait)) return;
        if (!gw.Link().Send(*p)) return;
        ++echoed;
      }
    });
    std::vector<std::thread> sending;
    for (size_t k = 0; k < senders.size(); ++k)
      sending.emplace_back([&, k] {
        const std::string text(s.Bytes, static_cast<char>('a' + round));
        const TBytes message = msgclient::MessagePacket("A" + std::to_string(k), text, {"R"});
        for (int i = 0; i < s.Count; ++i)
          if (!senders[k].Send(message)) return;
      });
    while (got.load() < all) {
      auto p = r.ReadPacket(kWait);
      if (!p) break;
      if (U32At(*p, 0) == MSG_WRITEDATA) ++got;
    }
    EXPECT_EQ(got.load(), all);
    if (got.load() < all) {  // let the threads go
      gw.Link().Close();
      for (TestClient& a : senders) a.Close();
    }
    for (std::thread& t : sending) t.join();
    gateway.join();
    if (got.load() < all) return;
    EXPECT_EQ(echoed.load(), all);
  }
}

// Before a client's thread waits for room in the gateway's queue, the
// acknowledgements of what it has handled go out: when the client stops
// getting them, it has one for each message the server has logged.
TEST(GatewayLinkLoadE2E, AcknowledgementsGoOutBeforeTheThreadWaitsForRoom) {
  ScriptedGateway gw;  // which never reads
  TestClient a = gw.Login("A");
  std::atomic<bool> stop{false};
  std::thread sending([&] {
    const TBytes message = msgclient::MessagePacket("A", std::string(4000, 'm'), {"X"});
    TBytes many;
    for (int i = 0; i < 64; ++i) many.insert(many.end(), message.begin(), message.end());
    for (int i = 0; i < 1000 && !stop.load(); ++i)
      if (!a.Send(many)) return;
  });
  int acks = 0;
  while (a.Read(8, std::chrono::seconds(2))) ++acks;  // until they stop
  // Each handled message has two lines; the last ones are handed over with
  // the acknowledgements, before the wait.
  const std::string handled = plat::Cp949("메시지 수신 - Send ID : A,  SRC SIZE[");
  size_t lines = 0;
  WaitUntil([&] {
    lines = CountOccurrences(gw.Process().SystemLog(), handled);
    return lines == static_cast<size_t>(acks);
  }, std::chrono::seconds(3));
  EXPECT_GT(acks, 0);
  EXPECT_EQ(lines, static_cast<size_t>(acks));

  // The gateway reads again: everything follows, acknowledgements included.
  Drain link(gw.Link(), MSG_WRITEDATA);
  stop.store(true);
  sending.join();
  EXPECT_TRUE(a.Read(8, kWait).has_value());
}

// The link is dropped again and again while a client sends and the gateway,
// which stops reading now and then, delivers all along: what the gateway
// sends reaches its client as it arrives, also while the program's writes
// to the gateway wait, and every packet it sent before it closed its side
// reaches its client once, whole and in order.
TEST(GatewayLinkLoadE2E, EveryDeliveryReachesItsClientAcrossDroppedLinks) {
  ScriptedGateway gw;
  TestClient a = gw.Login("A");
  TestClient r = gw.Login("R");
  Drain acks(a, MSG_ACK);
  std::atomic<bool> stop{false};
  std::thread load([&] {  // messages for the gateway all along
    const TBytes message = msgclient::MessagePacket("A", std::string(8000, 'm'), {"X"});
    while (!stop.load())
      if (!a.Send(message)) return;
  });
  constexpr int kRounds = 3;
  constexpr uint32_t kPerRound = 1500;  // one every 2 ms: 3 s a round
  constexpr uint32_t kAll = kRounds * (kPerRound + 1);
  std::vector<Clock::time_point> sentAt(kAll), gotAt(kAll);
  std::vector<uint32_t> order;  // the reading thread's until it is joined
  std::atomic<uint32_t> count{0};
  std::thread reading([&] {
    while (!stop.load()) {
      auto p = r.ReadPacket(std::chrono::milliseconds(200));
      if (!p || U32At(*p, 0) != MSG_WRITEDATA) continue;
      const uint32_t n = U32At(*p, 452);
      if (n < kAll && *p == NumberedMessage(n, 500 + n % 700, "R|")) gotAt[n] = Clock::now();
      order.push_back(n);
      ++count;
    }
  });
  std::vector<bool> probe(kAll, false);
  uint32_t number = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    {
      // A first delivery, read once the program's reader is on this link
      // (after a drop it looks again only every 10 s).
      std::atomic<bool> awakeSeen{false};
      std::thread draining([&] {
        while (!awakeSeen.load()) gw.Link().ReadPacket(std::chrono::milliseconds(100));
      });
      probe[number] = true;
      ASSERT_TRUE(gw.Link().Send(NumberedMessage(number, 500 + number % 700, "R|")));
      ++number;
      const bool awake =
          WaitUntil([&] { return count.load() == number; }, std::chrono::seconds(20));
      awakeSeen.store(true);
      draining.join();
      ASSERT_TRUE(awake) << count.load() << " of " << number;
    }
    // The gateway reads for half a second, then stops for a second and a
    // half, again and again, until it closes its side; it reads on then
    // until the program has closed its side too.
    std::atomic<bool> closing{false};
    std::thread gateway([&] {
      for (;;) {
        for (auto until = Clock::now() + std::chrono::milliseconds(500);
             closing.load() || Clock::now() < until;)
          if (!gw.Link().ReadPacket(kWait)) return;
        for (auto until = Clock::now() + std::chrono::milliseconds(1500);
             !closing.load() && Clock::now() < until;)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    for (uint32_t i = 0; i < kPerRound; ++i, ++number) {
      sentAt[number] = Clock::now();
      ASSERT_TRUE(gw.Link().Send(NumberedMessage(number, 500 + number % 700, "R|")));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    closing.store(true);
    ::shutdown(gw.Link().Fd(), SHUT_WR);
    gateway.join();
    gw.Link().Close();
    if (round + 1 < kRounds) {
      ASSERT_TRUE(gw.AcceptAgain(std::chrono::seconds(30)));
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return count.load() >= number; }, std::chrono::seconds(10)))
      << count.load() << " of " << number;
  stop.store(true);
  reading.join();
  load.join();
  ASSERT_EQ(order.size(), static_cast<size_t>(kAll));
  Clock::duration worst{};
  for (uint32_t n = 0; n < kAll; ++n) {
    ASSERT_EQ(order[n], n);
    ASSERT_NE(gotAt[n], Clock::time_point{}) << "delivery " << n << " not whole";
    if (!probe[n]) worst = std::max(worst, gotAt[n] - sentAt[n]);
  }
  EXPECT_LT(worst, std::chrono::milliseconds(500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
}
