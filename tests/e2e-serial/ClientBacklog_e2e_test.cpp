// No thread of the real program waits for a client to read: what a client
// does not take waits in its own backlog, everybody else goes on, a client
// that has stopped reading is cut (its lost packets going back to the
// gateway as failed writes, none lost and none twice), and one that reads
// slowly is not; the watchdog reaches every client whose watched delivery
// waits.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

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
// A client whose watched delivery waits is cut by the watchdog within its
// idle wait and two looks (6 s), and the cut is finished soon after; a
// loaded sanitizer run has taken 9 s. Room for that, and still well short of
// the stall rule: a cut that only that rule makes fails.
constexpr auto kWatchdogCutWithin = std::chrono::seconds(20);
static_assert(kWatchdogCutWithin + std::chrono::seconds(10) <=
              std::chrono::milliseconds(plat::TIdBacklogSender::kStallMs));

// A logged-in client that never reads a byte (beyond its login reply).
TestClient Mute(RelayServer& relay, const std::string& id) {
  return relay.LoginKnown(id, /*receiveBuffer=*/4096);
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
  EXPECT_TRUE(relay.WaitForLog("Find Lock Criminal Peer Connection", kWatchdogCutWithin));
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

namespace {

// The number of a numbered chat (its first content bytes).
uint32_t ChatNumber(const uint8_t* packet) {
  const char* text = reinterpret_cast<const char*>(packet) + layouts::Chat.HeadSize + 6;
  return static_cast<uint32_t>(std::stoul(std::string(text, 8))) - 10000000;
}

// The numbers of the packets that arrived whole in a client's stream, in
// order; a packet cut off at the end does not count.
template <class F>
std::vector<uint32_t> WholeNumbers(const Bytes& stream, F number) {
  std::vector<uint32_t> numbers;
  for (size_t pos = 0; pos + 8 <= stream.size();) {
    const uint32_t size = U32At(stream, pos + 4);
    if (size < 8 || pos + size > stream.size()) break;
    numbers.push_back(number(stream.data() + pos));
    pos += size;
  }
  return numbers;
}

// What a client is sent until its connection ends (or the limit), read at
// most `rate` bytes every 100 ms (0: as fast as it comes). Every byte its
// side took is kept, also when the connection ends in the middle of a read.
Bytes ReadUntilEnd(TestClient& client, std::chrono::milliseconds limit, size_t rate = 0) {
  Bytes all;
  std::vector<uint8_t> buf(rate ? rate : 64 << 10);
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    pollfd pf{client.Fd(), POLLIN, 0};
    if (::poll(&pf, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(client.Fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    all.insert(all.end(), buf.begin(), buf.begin() + n);
    if (rate) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return all;
}

// The time from now to a deadline, none once it has passed.
std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds(0));
}

// True once the client's connection is reset or closed by the server
// within the limit, without reading what waits for the client.
bool CutWithoutReading(TestClient& client, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    pollfd pf{client.Fd(), POLLRDHUP, 0};
    if (::poll(&pf, 1, 50) > 0 && (pf.revents & (POLLHUP | POLLERR | POLLRDHUP))) return true;
  }
  return false;
}

// Each number from 0 to the largest seen once, in the union of the two.
void ExpectEachOnce(const std::vector<uint32_t>& arrived, const std::vector<uint32_t>& back,
                    uint32_t atLeast) {
  std::vector<uint32_t> all = arrived;
  all.insert(all.end(), back.begin(), back.end());
  std::sort(all.begin(), all.end());
  ASSERT_FALSE(all.empty());
  EXPECT_GE(all.back() + 1, atLeast);
  for (uint32_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(all[i], i) << "arrived " << arrived.size() << ", back " << back.size();
}

}  // namespace

// A reader that takes less than it is sent is cut at its backlog's bound:
// every schedule it was sent either arrived whole or came back to the
// gateway, once; none is lost and none doubled, whether it waited in the
// backlog or in the socket's own buffer.
TEST(ClientBacklogE2E, ReaderCutAtItsBoundLosesNothing) {
  RelayServer relay;
  TestClient slow = relay.LoginKnown("slow");
  constexpr uint32_t kSchedules = 1500;  // 30 MB, within the bound
  auto schedule = [](uint32_t n) {
    TBytes p = Stamped(ILJUNG_WRITEDATA, layouts::Iljung, {std::string(20000, 's'), "x"}, "slow|");
    rec::PutU32(p.data(), layouts::Iljung.HeadSize, n);
    return p;
  };
  TBytes all;
  for (uint32_t n = 0; n < kSchedules; ++n) {
    const TBytes p = schedule(n);
    all.insert(all.end(), p.begin(), p.end());
  }
  // Then one message that takes its backlog past the bound: the last thing
  // it is sent.
  const TBytes past = NumberedMessage(kSchedules, 15 << 20, "slow|");
  all.insert(all.end(), past.begin(), past.end());
  Bytes got;
  std::thread reading([&] { got = ReadUntilEnd(slow, std::chrono::seconds(60), 20000); });
  ASSERT_TRUE(relay.Gateway().Send(0, all));
  EXPECT_TRUE(relay.WaitForLog("o Work : Send Backlog Full, Connection Close : UserID=slow"));
  reading.join();
  // The returns, the message that did not fit among them.
  std::vector<uint32_t> back;
  ASSERT_TRUE(WaitUntil([&] {
    back.clear();
    bool message = false;
    for (const TBytes& p : relay.Gateway().Returns(relay.Session())) {
      if (U32At(p, 0) == MSG_WRITEDATA) {
        EXPECT_EQ(p, RebuiltAs(past, layouts::WriteData, "slow|"));
        message = true;
        continue;
      }
      const uint32_t n = U32At(p, layouts::Iljung.HeadSize);
      EXPECT_EQ(p, RebuiltAs(schedule(n), layouts::Iljung, "slow||"));
      back.push_back(n);
    }
    const std::vector<uint32_t> arrived = WholeNumbers(got, [](const uint8_t* p) {
      return rec::GetU32(p, layouts::Iljung.HeadSize);
    });
    return message && arrived.size() + back.size() >= kSchedules;
  }, std::chrono::seconds(20)));
  ExpectEachOnce(WholeNumbers(got, [](const uint8_t* p) {
                   return rec::GetU32(p, layouts::Iljung.HeadSize);
                 }),
                 back, kSchedules);
}

// A client that reads slowly but steadily (16 KB/s) with 12 MiB of chats
// waiting for it keeps its connection and gets bytes all along; a client
// that takes nothing of the same chats is cut as stalled, and each chat
// either reached it whole or came back to the gateway in its name, once.
TEST(ClientBacklogE2E, SlowReaderKeptAndNonReaderCutWithoutLoss) {
  RelayServer relay;
  TestClient a = relay.LoginKnown("A");
  TestClient slow = relay.LoginKnown("S");
  TestClient mute = Mute(relay, "M");
  constexpr uint32_t kChats = 24;  // 12 MiB
  for (uint32_t n = 0; n < kChats; ++n) ASSERT_TRUE(a.Send(NumberedChat(n, 512 << 10, "S|M|")));
  ASSERT_TRUE(Answers(a, std::chrono::seconds(2)));

  // 45 s at 16 KB/s: 1,600 bytes every 100 ms; some bytes in every 20 s.
  size_t total = 0;
  std::vector<size_t> per20s(3, 0);
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(45)) {
    const auto lap = static_cast<size_t>((Clock::now() - start) / std::chrono::seconds(20));
    uint8_t buf[1600];
    const ssize_t n = ::recv(slow.Fd(), buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_NE(n, 0) << "closed after " << total << " bytes";
    if (n > 0) {
      total += static_cast<size_t>(n);
      per20s[std::min<size_t>(lap, 2)] += static_cast<size_t>(n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (size_t i = 0; i < per20s.size(); ++i) EXPECT_GT(per20s[i], 0u) << "window " << i;
  EXPECT_GT(total, 300000u);
  EXPECT_EQ(relay.CountInLog("UserID=S"), 0u);

  // The one that never read was cut as stalled; its chats came back.
  EXPECT_TRUE(relay.WaitForLog("o Work : Send Backlog Stalled, Connection Close : UserID=M"));
  const std::vector<uint32_t> arrived =
      WholeNumbers(ReadUntilEnd(mute, std::chrono::seconds(10)), ChatNumber);
  std::vector<uint32_t> back;
  EXPECT_TRUE(WaitUntil([&] {
    back.clear();
    // Chats from a client go to the gateway as they are: what comes back
    // is a chat in M's name.
    for (const TBytes& p : relay.Gateway().Received(relay.Session())) {
      if (U32At(p, 0) != CHAT_DATA) continue;
      const uint32_t n = ChatNumber(p.data());
      EXPECT_EQ(p, RebuiltAs(NumberedChat(n, 512 << 10, "S|M|"), layouts::Chat, "M|"));
      back.push_back(n);
    }
    return arrived.size() + back.size() >= kChats;
  }, kWait));
  ExpectEachOnce(arrived, back, kChats);
}

// A client that never reads, with watched deliveries waiting, is cut by the
// watchdog within its bound even while another client that reads keeps
// being marked by newer watched deliveries; the reader is not cut, and the
// messages the non-reader never had come back.
TEST(ClientBacklogE2E, WatchdogCutsANonReaderThatAReaderKeepsShielding) {
  RelayServer relay;
  TestClient mute = Mute(relay, "M");
  TestClient reader = relay.LoginKnown("R");
  std::atomic<bool> stop{false}, marker{false};
  std::thread reading([&] {
    while (!stop.load()) {
      // A read that ends within a packet loses the stream's step: room for
      // a packet that a loaded sanitizer run is slow to finish.
      auto p = reader.ReadPacket(std::chrono::seconds(5));
      if (p && U32At(*p, layouts::WriteData.HeadSize) == 9999) marker.store(true);
    }
  });
  std::thread feeding([&] {  // a watched delivery for the reader every 100 ms
    for (uint32_t n = 1000; !stop.load() && n < 1300; ++n) {
      relay.Gateway().Send(0, NumberedMessage(n, 1 << 20, "R|"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  constexpr uint32_t kMessages = 6;  // 24 MiB
  for (uint32_t n = 0; n < kMessages; ++n)
    ASSERT_TRUE(relay.Gateway().Send(0, NumberedMessage(n, 4 << 20, "M|")));
  // Deliveries go in order: once the reader has the next one, those for M
  // have all been written.
  ASSERT_TRUE(relay.Gateway().Send(0, NumberedMessage(9999, 100, "R|")));
  ASSERT_TRUE(WaitUntil([&] { return marker.load(); }));
  const auto written = Clock::now();
  EXPECT_TRUE(CutWithoutReading(mute, kWatchdogCutWithin));
  EXPECT_LT(Clock::now() - written, kWatchdogCutWithin);
  EXPECT_TRUE(relay.WaitForLog("Criminal Peer Connection Clear"));
  stop.store(true);
  feeding.join();
  reading.join();
  EXPECT_EQ(relay.CountInLog("Criminal Peer Connection Clear"), 1u);
  EXPECT_TRUE(Answers(reader, std::chrono::seconds(5)));
  EXPECT_TRUE(WaitUntil([&] {
    size_t back = 0;
    for (const TBytes& p : relay.Gateway().Returns(relay.Session()))
      if (U32At(p, layouts::WriteData.HeadSize) < kMessages) ++back;
    return back >= kMessages - 1;  // the first may have reached it whole
  }));
}

// Twenty clients that do not read, each with a watched delivery waiting,
// are cut together, within about one round of the watchdog.
TEST(ClientBacklogE2E, WatchdogCutsManyNonReadersInOneRound) {
  RelayServer relay;
  std::vector<TestClient> mute;
  for (int i = 0; i < 20; ++i) mute.push_back(Mute(relay, "mute" + std::to_string(100 + i)));
  TestClient reader = relay.LoginKnown("reader");
  // Each more than the sockets hold, so that part of it waits.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(relay.Gateway().Send(
        0, NumberedMessage(static_cast<uint32_t>(i), 8 << 20, "mute" + std::to_string(100 + i) + "|")));
  // Deliveries go in order: once the reader has its message, all twenty
  // have been written.
  ASSERT_TRUE(relay.Gateway().Send(0, NumberedMessage(99, 100, "reader|")));
  ASSERT_TRUE(reader.ReadPacket(std::chrono::seconds(30)).has_value());
  const auto written = Clock::now();
  const auto cutBy = written + kWatchdogCutWithin;
  for (TestClient& m : mute) EXPECT_TRUE(CutWithoutReading(m, Left(cutBy)));
  EXPECT_LT(Clock::now() - written, kWatchdogCutWithin);
  EXPECT_TRUE(WaitUntil([&] { return relay.CountInLog("Criminal Peer Connection Clear") == 20; }));
  EXPECT_EQ(relay.CountInLog("Send Backlog"), 0u);
}
