// The one budget for all that the server holds for its clients
// (QUILLET_CLIENT_MEMORY), seen from outside: a cut frees what it is made
// for, so that no client that keeps up is cut for what waits for the gateway
// or for a packet others hold; what waits for the gateway has a bound of its
// own; input counts as well; the kernel's buffers stay small, so the backlog,
// its bound and the watchdog see what waits; and memory goes back.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/IdTCPConnection.h"
#include "server/LostReturns.h"
#include "server/Msg_SvrConst.h"
#include "server/RecipientPacket.h"
#include "support/Recipients.h"
#include "support/RelayServer.h"
#include "support/ScriptedGateway.h"
#include "tools/msgclient/ClientPackets.h"

using namespace testing_support;

namespace {

constexpr long kMiB = 1024;  // in KiB, as ResidentKb counts

std::function<void(ServerProcess&)> Budget(int64_t bytes) {
  return [bytes](ServerProcess& p) { p.SetEnv("QUILLET_CLIENT_MEMORY", std::to_string(bytes)); };
}

// A client logged in with a small receive buffer, set before it connects.
TestClient LoginSmall(int port, const std::string& id) {
  TestClient c(port, /*receiveBuffer=*/4096);
  if (!c.Send(msgclient::LoginPacket(id, "Name")) ||
      !c.Read(TLoginResultPacket::SizeOf).has_value())
    throw std::runtime_error("no login reply for " + id);
  return c;
}

// A schedule from the gateway for one user, numbered in its first part.
TBytes Schedule(const std::string& to, uint32_t number, size_t bytes) {
  TBytes p = msgclient::RecipientPacket(ILJUNG_WRITEDATA, layouts::Iljung,
                                        {std::string(bytes, 's'), ""}, to + "|");
  rec::PutU32(p.data(), layouts::Iljung.HeadSize, number);
  return p;
}

// How often a line with text (UTF-8) stands in the log.
size_t Count(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Peak growth of a process's resident memory while watching runs.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid) : FPid(pid), FStart(ResidentKb(pid)) {
    FThread = std::thread([this] {
      while (!FStop.load()) {
        FPeak = std::max(FPeak.load(), ResidentKb(FPid) - FStart);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~PeakWatch() { Stop(); }
  long Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    return FPeak.load();
  }
  long Start() const { return FStart; }

 private:
  pid_t FPid;
  long FStart;
  std::atomic<long> FPeak{0};
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// The send and receive queues of every established TCP socket on port's
// server side (/proc/net/tcp, 127.0.0.1 only in tests).
std::vector<unsigned long> ServerSendQueues(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  std::vector<unsigned long> queues;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string slot, local, remote, state, q;
    s >> slot >> local >> remote >> state >> q;
    if (state != "01" || std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port)
      continue;
    queues.push_back(std::stoul(q.substr(0, q.find(':')), nullptr, 16));
  }
  return queues;
}

}  // namespace

// A gateway that reads nothing: clients that never read are cut for the
// budget, and what they lost waits for the gateway, beside the budget and
// within a bound of its own (what passes it dropped with a line each). A
// client that keeps up is never cut for any of it and gets every delivery.
// Once the gateway reads again, what was held goes out.
TEST(ClientBudgetE2E, ClientThatKeepsUpIsNeverCutForWhatWaitsForTheGateway) {
  constexpr int64_t kBudget = 24 << 20;
  ScriptedGateway gw(Budget(kBudget));  // reads nothing until told below
  const pid_t pid = gw.Process().Pid();
  constexpr int kMute = 6, kEach = 4;
  std::vector<TestClient> mute;
  for (int i = 0; i < kMute; ++i) mute.push_back(LoginSmall(gw.ListenPort(), "mute" + std::to_string(i)));
  TestClient reader = gw.Login("reader");
  PeakWatch peak(pid);

  for (int i = 0; i < kMute; ++i)
    for (uint32_t k = 0; k < kEach; ++k)
      ASSERT_TRUE(gw.Link().Send(Schedule("mute" + std::to_string(i), k, 4u << 20)));
  ASSERT_TRUE(gw.Process().WaitForLog("o Work : Client Memory Over Budget, Connection Close : UserID=mute",
                                      std::chrono::seconds(20)));

  // The reader takes each delivery as it comes.
  constexpr uint32_t kSchedules = 119;
  std::atomic<uint32_t> got{0};
  std::thread reading([&] {
    while (got.load() < kSchedules) {
      auto p = reader.ReadPacket(std::chrono::seconds(10));
      if (!p) return;
      if (U32At(*p, 0) == ILJUNG_WRITEDATA && U32At(*p, layouts::Iljung.HeadSize) == got.load())
        ++got;
    }
  });
  for (uint32_t k = 0; k < kSchedules; ++k) {
    ASSERT_TRUE(gw.Link().Send(Schedule("reader", k, 64u << 10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  reading.join();
  EXPECT_EQ(got.load(), kSchedules);
  const std::string log = gw.Process().SystemLog();
  EXPECT_EQ(Count(log, "UserID=reader"), 0u) << "the reader was cut";
  // Held: the budget, and what waits for the gateway within its own bound.
  const long grown = peak.Stop();
  if (!kFreedMemoryLingers) {
    EXPECT_LT(grown, (kBudget + TLostReturns::kLimitBytes) / 1024 + 40 * kMiB)
        << "grew by " << grown << " KiB";
  }

  // Every schedule a cut client lost either goes back or has its line.
  const size_t dropped = Count(log, "o GateWay : Lost Packet Return Over Bound, Drop : Cmd = 1026");
  std::map<std::string, int> lost;
  for (int i = 0; i < kMute; ++i) {
    const std::string id = "mute" + std::to_string(i);
    if (Count(log, "Over Budget, Connection Close : UserID=" + id + ",") == 0) continue;
    lost[id] = static_cast<int>(Count(log, "Recv ID : " + id + "|"));
  }
  EXPECT_GE(lost.size(), 5u);
  EXPECT_GT(dropped, 0u) << "more was lost than the bound holds: some had to be dropped";
  size_t returned = 0;
  const size_t expected = lost.size() * kEach - dropped;
  for (int k = 0; returned < expected && k < 10000; ++k) {
    auto p = gw.Link().ReadPacket(std::chrono::seconds(20));
    ASSERT_TRUE(p.has_value()) << returned << " of " << expected << " came back";
    if (U32At(*p, 0) != ILJUNG_WRITEDATA) continue;
    TListPlace place;
    ASSERT_TRUE(LocateList(layouts::Iljung, p->data(), p->size(), place));
    const std::string ids = ReadList(p->data(), place);
    const std::string id = ids.substr(0, ids.find('|'));
    ASSERT_TRUE(lost.count(id)) << ids;
    ++lost[id];
    ++returned;
  }
  for (const auto& [id, n] : lost) EXPECT_EQ(n, kEach) << id;
}

// A burst of large chats for many slow readers and one that keeps up: the
// budget holds (cuts free what they are made for, a chat that comes back
// for the gateway waits beside it), and the client that keeps up is never
// cut.
TEST(ClientBudgetE2E, BurstForManySlowReadersCutsNoneThatKeepsUp) {
  constexpr int64_t kBudget = 32 << 20;
  RelayOptions options;
  options.BeforeStart = Budget(kBudget);
  RelayServer relay(options);
  constexpr int kSlow = 40, kSenders = 4, kEach = 12;
  std::vector<TestClient> slow;
  for (int i = 0; i < kSlow; ++i) slow.push_back(relay.Login("slow" + std::to_string(i)));
  TestClient fast = relay.Login("fast");
  std::vector<TestClient> senders;
  for (int i = 0; i < kSenders; ++i) senders.push_back(relay.Login("send" + std::to_string(i)));
  PeakWatch peak(relay.Process().Pid());

  std::atomic<bool> done{false};
  std::atomic<int> fastGot{0};
  std::thread fastReading([&] {
    while (fastGot.load() < kSenders * kEach) {
      auto p = fast.ReadPacket(std::chrono::seconds(20));
      if (!p) return;
      if (U32At(*p, 0) == CHAT_DATA) ++fastGot;
    }
  });
  // About 20 KB/s each.
  std::thread slowReading([&] {
    uint8_t buf[2048];
    while (!done.load()) {
      for (TestClient& c : slow) (void)::recv(c.Fd(), buf, sizeof buf, MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<std::thread> sending;
  for (int s = 0; s < kSenders; ++s) {
    sending.emplace_back([&, s] {
      for (int k = 0; k < kEach; ++k) {
        for (int i = 0; i <= kSlow; ++i) {
          const std::string to = i == kSlow ? "fast" : "slow" + std::to_string(i);
          const TBytes chat = msgclient::ChatPacket("room", std::string(256u << 10, 'c'), {to});
          if (!senders[static_cast<size_t>(s)].Send(chat)) return;
        }
      }
    });
  }
  for (std::thread& t : sending) t.join();
  fastReading.join();
  done = true;
  slowReading.join();
  EXPECT_EQ(fastGot.load(), kSenders * kEach);
  EXPECT_EQ(relay.CountInLog("UserID=fast"), 0u) << "the client that keeps up was cut";
  EXPECT_GT(relay.CountInLog("Client Memory Over Budget"), 0u);
  const long grown = peak.Stop();
  std::printf("grew by %ld KiB at most for a budget of %ld KiB\n", grown, long{kBudget / 1024});
  if (!kFreedMemoryLingers) {
    EXPECT_LT(grown, (kBudget + TLostReturns::kLimitBytes) / 1024 + 48 * kMiB);
  }
}

// Bodies that stop arriving count in the budget: past it, the connections
// that hold the most input are cut, each with its line, and the memory stays
// within about the budget. (That such a body also meets the read limit is
// tested where the clock can be driven.)
TEST(ClientBudgetE2E, HalfSentBodiesCountInTheBudget) {
  constexpr int64_t kBudget = 64 << 20;
  RelayOptions options;
  options.BeforeStart = Budget(kBudget);
  RelayServer relay(options);
  PeakWatch peak(relay.Process().Pid());
  const TBytes message =
      msgclient::MessagePacket("nobody", std::string((16u << 20) - 4096, 'x'), {"someone"});
  const Bytes part(message.begin(), message.begin() + (15u << 20));
  constexpr int kConnections = 24;  // 360 MiB sent
  std::vector<TestClient> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back(relay.ListenPort());
    ASSERT_TRUE(clients.back().Send(part));
  }
  EXPECT_TRUE(relay.WaitForLog("o Work : Client Memory Over Budget, Connection Close : UserID=,"));
  // What the kernel still held of the bodies arrives meanwhile, and more
  // are cut as it does.
  std::vector<bool> closed(clients.size());
  size_t count = 0;
  WaitUntil([&] {
    for (size_t i = 0; i < clients.size(); ++i)
      if (!closed[i] && clients[i].WaitClosed(std::chrono::milliseconds(1))) {
        closed[i] = true;
        ++count;
      }
    return count >= static_cast<size_t>(kConnections) / 2;
  }, std::chrono::seconds(30));
  EXPECT_GE(count, static_cast<size_t>(kConnections) / 2);
  const long grown = peak.Stop();
  std::printf("grew by %ld KiB at most for a budget of %ld KiB\n", grown, long{kBudget / 1024});
  if (!kFreedMemoryLingers) {
    EXPECT_LT(grown, kBudget / 1024 + 48 * kMiB) << "grew by " << grown << " KiB";
  }
}

// Logged-in clients whose messages find the gateway's queue full leave
// their bodies in their sockets until there is room: the memory stays
// bounded, and once the gateway reads, every message goes out and is
// acknowledged.
TEST(ClientBudgetE2E, MessagesWaitInTheirSocketsForRoomForTheGateway) {
  ScriptedGateway gw;  // reads nothing until told below
  const pid_t pid = gw.Process().Pid();
  constexpr int kClients = 20;
  std::vector<TestClient> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(gw.Login("big" + std::to_string(i)));
  PeakWatch peak(pid);
  std::vector<std::thread> sending;
  for (int i = 0; i < kClients; ++i) {
    sending.emplace_back([&, i] {
      const std::string id = "big" + std::to_string(i);
      clients[static_cast<size_t>(i)].Send(
          msgclient::MessagePacket(id, std::string((16u << 20) - 4096, 'm'), {"elsewhere"}));
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long held = peak.Stop();
  if (!kFreedMemoryLingers) {
    // The queue's bound (what the writer has in hand counts in it), and
    // room for the program's own buffers.
    EXPECT_LT(held, 64 * kMiB + 32 * kMiB) << "grew by " << held << " KiB";
  }
  int relayed = 0;
  std::thread reading([&] {
    while (relayed < kClients) {
      auto p = gw.Link().ReadPacket(std::chrono::seconds(30));
      if (!p) return;
      if (U32At(*p, 0) == MSG_WRITEDATA) ++relayed;
    }
  });
  int acks = 0;
  for (TestClient& c : clients) {
    auto ack = c.ReadPacket(std::chrono::seconds(60));
    acks += ack && U32At(*ack, 0) == MSG_ACK;
  }
  reading.join();
  for (std::thread& t : sending) t.join();
  EXPECT_EQ(relayed, kClients);
  EXPECT_EQ(acks, kClients);
}

// A client socket's send buffer is fixed and small: clients that never read
// and keep asking for replies leave at most that much in the kernel; the
// rest waits in their backlogs, where the bound sees it.
TEST(ClientBudgetE2E, KernelHoldsLittleOfWhatWaitsForAClient) {
  RelayServer relay;
  constexpr int kMute = 20;
  std::vector<TestClient> mute;
  for (int i = 0; i < kMute; ++i) mute.emplace_back(relay.ListenPort(), /*receiveBuffer=*/4096);
  Bytes pings;
  for (int i = 0; i < 10000; ++i) {
    const Bytes ping = HeaderPacket(MSG_PING, 8);
    pings.insert(pings.end(), ping.begin(), ping.end());
  }
  for (int round = 0; round < 20; ++round)  // 200,000 pings each
    for (TestClient& c : mute) ASSERT_TRUE(c.Send(pings));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // What the kernel takes for a socket: twice what is asked, and a segment
  // it may queue beyond that.
  const unsigned long limit = 2 * plat::TIdTCPConnection::kSendBuffer + (64u << 10);
  const std::vector<unsigned long> queues = ServerSendQueues(relay.ListenPort());
  ASSERT_GE(queues.size(), static_cast<size_t>(kMute));
  for (unsigned long q : queues) EXPECT_LE(q, limit);
}

// A watched delivery larger than the kernel's buffer waits in the backlog,
// where the watchdog sees it: twenty clients that never read are each cut by
// the watchdog within about one round, not by the stall rule.
TEST(ClientBudgetE2E, WatchdogCutsNonReadersOfALargeDelivery) {
  RelayServer relay;
  constexpr int kMute = 20;
  std::vector<TestClient> mute;
  for (int i = 0; i < kMute; ++i) mute.push_back(relay.Login("mute" + std::to_string(i), "Name", 4096));
  for (int i = 0; i < kMute; ++i)
    ASSERT_TRUE(WaitUntil([&] { return relay.Gateway().SessionOf("mute" + std::to_string(i)).has_value(); }));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMute; ++i)
    ASSERT_TRUE(relay.Gateway().Send(0, NumberedMessage(static_cast<uint32_t>(i), 2u << 20,
                                                        "mute" + std::to_string(i) + "|")));
  // One idle look of 5 s and two of 500 ms; room for a loaded run.
  ASSERT_TRUE(WaitUntil([&] { return relay.CountInLog("Find Lock Criminal Peer Connection") >= kMute; },
                        std::chrono::seconds(20)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(relay.CountInLog("Send Backlog Stalled"), 0u);
}

// Memory goes back to the system after a large drain and after a burst of
// cuts, within a few seconds, without waiting for a later cut.
TEST(ClientBudgetE2E, MemoryGoesBackAfterDrainsAndCuts) {
  if (kFreedMemoryLingers) GTEST_SKIP() << "resident memory says little under this sanitizer";
  RelayServer relay;
  relay.Gateway().SetMaxBacklog(size_t{512} << 20);
  const pid_t pid = relay.Process().Pid();
  const long start = ResidentKb(pid);
  auto backWithin = [&](long kb) {
    long left = 0;
    const bool back = WaitUntil([&] { return (left = ResidentKb(pid) - start) < kb; },
                                std::chrono::seconds(5));
    std::printf("%ld KiB left\n", left);
    return back;
  };
  // Readers that fall behind, then read all: 4 MiB each of small messages.
  {
    constexpr int kReaders = 60;
    std::vector<TestClient> readers;
    for (int i = 0; i < kReaders; ++i) readers.push_back(relay.Login("r" + std::to_string(i)));
    for (int i = 0; i < kReaders; ++i)
      ASSERT_TRUE(WaitUntil([&] { return relay.Gateway().SessionOf("r" + std::to_string(i)).has_value(); }));
    for (int i = 0; i < kReaders; ++i) {
      TBytes flood;
      for (uint32_t n = 0; n < 4000; ++n) {
        const TBytes m = NumberedMessage(n, 500, "r" + std::to_string(i) + "|");
        flood.insert(flood.end(), m.begin(), m.end());
      }
      ASSERT_TRUE(relay.Gateway().Send(0, flood));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // All at once: a reader left waiting its turn would take nothing while
    // its messages wait, and the watchdog rightly cuts such a one.
    std::atomic<int> read{0};
    std::vector<std::thread> reading;
    for (TestClient& r : readers)
      reading.emplace_back([&r, &read] {
        for (int n = 0; n < 4000 && r.ReadPacket(std::chrono::seconds(20)); ++n) ++read;
      });
    for (std::thread& t : reading) t.join();
    ASSERT_EQ(read.load(), kReaders * 4000);
  }
  EXPECT_TRUE(backWithin(24 * kMiB));
  // Clients cut for their bound at about the same time.
  {
    constexpr int kMute = 10;
    std::vector<TestClient> mute;
    for (int i = 0; i < kMute; ++i) mute.push_back(relay.Login("m" + std::to_string(i), "Name", 4096));
    for (int i = 0; i < kMute; ++i)
      ASSERT_TRUE(WaitUntil([&] { return relay.Gateway().SessionOf("m" + std::to_string(i)).has_value(); }));
    for (int i = 0; i < kMute; ++i) {
      TBytes flood;
      for (uint32_t n = 0; n < 40000; ++n) {  // 40 MB: past the bound
        const TBytes m = NumberedMessage(n, 500, "m" + std::to_string(i) + "|");
        flood.insert(flood.end(), m.begin(), m.end());
      }
      ASSERT_TRUE(relay.Gateway().Send(0, flood));
    }
    ASSERT_TRUE(WaitUntil([&] { return relay.CountInLog("Send Backlog Full") >= kMute; },
                          std::chrono::seconds(30)));
  }
  EXPECT_TRUE(backWithin(24 * kMiB));
}

// A message acknowledged to its client is never lost when the server cuts
// that client while the gateway's queue is full (here the watchdog, for a
// delivery the client does not take): it is taken only once there is room
// for it.
TEST(ClientBudgetE2E, AcknowledgedMessageIsNeverLostToACut) {
  ScriptedGateway gw;  // reads nothing until told below
  TestClient filler = gw.Login("filler");
  // The queue fills to within a megabyte: the filler's acknowledgements stop
  // (256 MiB: more than the queue, the batch in the writer's hand and the
  // sockets take).
  std::thread filling([&] {
    for (int i = 0; i < 256; ++i)
      if (!filler.Send(msgclient::MessagePacket("filler", std::string(1u << 20, 'f'), {"x"}))) return;
  });
  while (filler.Read(8, std::chrono::seconds(3))) {
  }
  constexpr int kClients = 10;
  std::vector<TestClient> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(LoginSmall(gw.ListenPort(), "late" + std::to_string(i)));
  std::set<std::string> acknowledged;
  for (int i = 0; i < kClients; ++i) {
    const std::string id = "late" + std::to_string(i);
    ASSERT_TRUE(clients[static_cast<size_t>(i)].Send(
        msgclient::MessagePacket(id, std::string(2u << 20, 'l'), {"x"})));
  }
  for (int i = 0; i < kClients; ++i) {
    auto ack = clients[static_cast<size_t>(i)].Read(8, std::chrono::milliseconds(500));
    if (ack && U32At(*ack, 0) == MSG_ACK) acknowledged.insert("late" + std::to_string(i));
  }
  // A delivery none of them takes: the watchdog cuts them.
  for (int i = 0; i < kClients; ++i)
    ASSERT_TRUE(gw.Link().Send(NumberedMessage(0, 8u << 20, "late" + std::to_string(i) + "|")));
  EXPECT_TRUE(WaitUntil(
      [&] { return Count(gw.Process().SystemLog(), "Find Lock Criminal Peer Connection") >= kClients; },
      std::chrono::seconds(20)));
  // The gateway reads again: every acknowledged message is there.
  std::set<std::string> relayed;
  for (int k = 0; k < 200 && relayed.size() < acknowledged.size(); ++k) {
    auto p = gw.Link().ReadPacket(std::chrono::seconds(10));
    if (!p) break;
    if (U32At(*p, 0) != MSG_WRITEDATA) continue;
    auto m = msgclient::ReadMessage(*p);
    if (m && m->Sender.rfind("late", 0) == 0) relayed.insert(m->Sender);
  }
  ::shutdown(filler.Fd(), SHUT_RDWR);  // its sender may still wait for room in its socket
  filling.join();
  std::printf("%zu acknowledged, %zu relayed\n", acknowledged.size(), relayed.size());
  for (const std::string& id : acknowledged)
    EXPECT_TRUE(relayed.count(id)) << id << " was acknowledged and lost";
}
