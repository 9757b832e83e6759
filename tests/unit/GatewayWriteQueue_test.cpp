// The gateway writer's queue in process: the bound on the bytes it holds,
// who waits for room and what releases a waiter; counts that cannot hold a
// header.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "server/GateWayWriteThread.h"
#include "server/LostReturns.h"
#include "server/Msg_SvrConst.h"
#include "support/InProcessServer.h"
#include "support/ServerProcess.h"

using namespace testing_support;

namespace {

constexpr size_t kLimit = 1000;

// Lets a test's threads go and joins them when the test ends, however it
// ends: declared after what they use, it runs before that goes.
struct JoinAtEnd {
  std::atomic<bool>& Go;
  std::vector<std::thread>& Threads;
  ~JoinAtEnd() {
    Go = true;
    for (std::thread& t : Threads) t.join();
    Threads.clear();
  }
};

// A packet of size bytes whose body is its mark.
TBytes Marked(uint8_t mark, uint32_t size = 400) {
  TBytes p(size, mark);
  TPacketHeader{MSG_STATEREPORT, size}.Write(p.data());
  return p;
}

class GatewayWriteQueue : public ::testing::Test {
 protected:
  // A writer with a small bound, on a link that is not up yet: nothing leaves
  // the queue until the test connects it.
  GatewayWriteQueue() {
    writer = std::make_unique<TGateWayWriteThread>(kLimit);
    writer->FMainForm = &server.Form();
    server.Form().FGateWayWriteThread.store(writer.get());
    writer->Start();
  }
  ~GatewayWriteQueue() override {
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
    writer.reset();
  }

  // On a thread of its own: marks it as a client connection thread, then
  // hands the packets over one by one, each as a batch of its own (as the
  // server does when its client sends one packet at a time), counting those
  // that returned.
  void Client(std::vector<TBytes> packets, std::atomic<int>& returned,
              std::function<bool()> gone = [] { return false; }) {
    threads.emplace_back([this, packets, &returned, gone] {
      TGateWayWriteThread::WaitForRoomOnThisThread(gone);
      for (const TBytes& p : packets) {
        server.Form().GateWayWrite(p.data(), static_cast<uint32_t>(p.size()));
        server.Form().SendHeldWork();
        ++returned;
      }
    });
  }

  // True when the count stays at n for a while (a waiter stays waiting).
  static bool StaysAt(const std::atomic<int>& count, int n) {
    return !WaitUntil([&] { return count.load() != n; }, std::chrono::milliseconds(200));
  }

  TestClient ConnectGateway() {
    server.Form().GateWayTCPClient.Host = "127.0.0.1";
    server.Form().GateWayTCPClient.Port = gateway.Port();
    server.Form().GateWayTCPClient.Connect(1000);
    return gateway.Accept();
  }

  InProcessServer server;
  TestListener gateway;
  std::unique_ptr<TGateWayWriteThread> writer;
  std::vector<std::thread> threads;
};

}  // namespace

TEST_F(GatewayWriteQueue, ClientThreadWaitsForRoomOthersNeverAndNothingIsLost) {
  std::atomic<int> client{0}, other{0};
  Client({Marked(1), Marked(2), Marked(3)}, client);
  ASSERT_TRUE(WaitUntil([&] { return client.load() == 2; }));
  EXPECT_TRUE(StaysAt(client, 2));  // 1,200 bytes would pass the bound of 1,000

  // A thread that is no client connection thread (the dispatcher, say) never
  // waits, whatever the queue holds.
  threads.emplace_back([&] {
    for (uint8_t mark : {4, 5}) {
      TBytes p = Marked(mark);
      server.Form().GateWayWrite(p.data(), static_cast<uint32_t>(p.size()));
      ++other;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return other.load() == 2; }));
  EXPECT_EQ(client.load(), 2);

  // The link comes up: the queue drains, the client's third packet gets in,
  // and every packet goes out once, in the order it was queued.
  TestClient peer = ConnectGateway();
  std::vector<uint8_t> marks;
  for (int i = 0; i < 5; ++i) {
    auto p = peer.ReadPacket();
    ASSERT_TRUE(p.has_value()) << i;
    marks.push_back((*p)[8]);
  }
  EXPECT_EQ(marks, (std::vector<uint8_t>{1, 2, 4, 5, 3}));
  EXPECT_TRUE(WaitUntil([&] { return client.load() == 3; }));  // it counts once its call returns
}

TEST_F(GatewayWriteQueue, WaitersAreReleasedWhenTheirConnectionEndsAndAtTerminate) {
  std::atomic<int> first{0}, second{0};
  std::atomic<bool> firstGone{false};
  Client({Marked(1), Marked(2), Marked(3)}, first, [&] { return firstGone.load(); });
  ASSERT_TRUE(WaitUntil([&] { return first.load() == 2; }));
  Client({Marked(4)}, second);
  EXPECT_TRUE(StaysAt(second, 0));

  // The first client's connection ends: its wait ends, its packet is dropped
  // with a line.
  firstGone.store(true);
  ASSERT_TRUE(WaitUntil([&] { return first.load() == 3; }));
  EXPECT_TRUE(server.WaitForLog(
      "o GateWay : GateWayWrite Wait End, Connection Closed : Cmd = 1097 Size = 400"));
  EXPECT_EQ(second.load(), 0);

  // The shutdown tells the writer to end: every waiter is let go.
  writer->Terminate();
  ASSERT_TRUE(WaitUntil([&] { return second.load() == 1; }));
  writer->WaitFor();

  // Once the writer has ended nobody waits on it any more.
  std::atomic<int> late{0};
  Client({Marked(5), Marked(6), Marked(7)}, late);
  EXPECT_TRUE(WaitUntil([&] { return late.load() == 3; }));
}

TEST_F(GatewayWriteQueue, CountsBelowAHeaderAreRefusedLikeAnyOtherMismatch) {
  TestClient peer = ConnectGateway();
  const uint8_t sixBytes[6] = {0xC9, 0x04, 0, 0, 6, 0};  // Cmd 1225 and a Size of 6, cut short
  server.Form().GateWayWrite(sixBytes, 6);
  server.Form().GateWayWrite(sixBytes, 0);
  EXPECT_TRUE(server.WaitForLog(
      "ㅇ GateWay Error : GateWayWrite Error : Cmd = 1225 Size = 6 BuffSize = 6"));
  EXPECT_TRUE(server.WaitForLog("ㅇ GateWay Error : GateWayWrite Error : Cmd = 0 Size = 0 BuffSize = 0"));
  // Nothing of them went out; the writer goes on with the next packet.
  TBytes next = Marked(9, 8);
  server.Form().GateWayWrite(next.data(), 8);
  auto sent = peer.Read(8);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, next);
}

// Room reserved before a packet is read takes that packet without a wait,
// however full others made the queue meanwhile; another client waits for
// room before it reads at all.
TEST_F(GatewayWriteQueue, ReservedRoomTakesItsPacketWithoutWaiting) {
  std::atomic<int> reserved{0}, handed{0}, second{0};
  std::atomic<bool> go{false};
  JoinAtEnd join{go, threads};  // the threads end before what they use goes
  threads.emplace_back([&] {
    TGateWayWriteThread::WaitForRoomOnThisThread([] { return false; });
    ASSERT_TRUE(writer->ReserveRoom(400));
    ++reserved;
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    TBytes p = Marked(1);
    server.Form().GateWayWrite(p.data(), static_cast<uint32_t>(p.size()));
    server.Form().SendHeldWork();
    ++handed;
  });
  ASSERT_TRUE(WaitUntil([&] { return reserved.load() == 1; }));
  // Others fill the queue past its bound (they never wait).
  for (uint8_t mark : {2, 3}) {
    TBytes p = Marked(mark);
    server.Form().GateWayWrite(p.data(), static_cast<uint32_t>(p.size()));
  }
  threads.emplace_back([&] {
    TGateWayWriteThread::WaitForRoomOnThisThread([] { return false; });
    writer->ReserveRoom(400);
    ++second;
    writer->ReleaseUnusedRoom();  // it read nothing after all: the room goes back
  });
  go = true;
  ASSERT_TRUE(WaitUntil([&] { return handed.load() == 1; }));
  EXPECT_TRUE(StaysAt(second, 0));
  TestClient peer = ConnectGateway();
  std::vector<uint8_t> marks;
  for (int i = 0; i < 3; ++i) {
    auto p = peer.ReadPacket();
    ASSERT_TRUE(p.has_value()) << i;
    marks.push_back((*p)[8]);
  }
  EXPECT_EQ(marks, (std::vector<uint8_t>{2, 3, 1}));
  EXPECT_TRUE(WaitUntil([&] { return second.load() == 1; }));
}

// Room reserved for a packet stays reserved while its body is on the way,
// through every hand-over the thread makes while it waits for the bytes:
// another client waits for room before it reads at all.
TEST_F(GatewayWriteQueue, RoomReservedForABodyHoldsWhileItsBytesAreAwaited) {
  std::atomic<int> reserved{0}, handed{0}, second{0};
  std::atomic<bool> go{false};
  JoinAtEnd join{go, threads};
  threads.emplace_back([&] {
    TGateWayWriteThread::WaitForRoomOnThisThread([] { return false; });
    ASSERT_TRUE(writer->ReserveRoom(700));
    server.Form().SendHeldWork();  // what a wait for the rest of its body does
    ++reserved;
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    TBytes p = Marked(1, 700);
    server.Form().GateWayWrite(p.data(), static_cast<uint32_t>(p.size()));
    server.Form().SendHeldWork();
    ++handed;
  });
  ASSERT_TRUE(WaitUntil([&] { return reserved.load() == 1; }));
  threads.emplace_back([&] {
    TGateWayWriteThread::WaitForRoomOnThisThread([] { return false; });
    writer->ReserveRoom(400);
    ++second;
    writer->ReleaseUnusedRoom();
  });
  EXPECT_TRUE(StaysAt(second, 0));
  go = true;
  ASSERT_TRUE(WaitUntil([&] { return handed.load() == 1; }));
  EXPECT_TRUE(StaysAt(second, 0));  // the packet holds the room now
  TestClient peer = ConnectGateway();
  auto p = peer.ReadPacket();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)[8], 1);
  EXPECT_TRUE(WaitUntil([&] { return second.load() == 1; }));
}

namespace {

// Sends a lost packet back as it is, with the names appended to its marks.
class EchoReturn : public TReturnRule {
 public:
  void Send(TMainForm& form, const uint8_t* packet, size_t size,
            const std::string&) const override {
    form.GateWayWrite(packet, static_cast<uint32_t>(size));
  }
  std::string SenderOf(const uint8_t*, size_t) const override { return "sender7"; }
};

}  // namespace

// The returns of lost packets share the link with a queue that never
// empties: one goes after each batch, instead of waiting for a quiet moment
// that never comes.
TEST_F(GatewayWriteQueue, ReturnsGoBesideAQueueThatNeverEmpties) {
  TestClient peer = ConnectGateway();
  std::atomic<bool> pumping{true};
  std::thread pump([&] {
    TGateWayWriteThread::WaitForRoomOnThisThread([&] { return !pumping.load(); });
    TBytes p = Marked(1);
    while (pumping.load()) {
      server.Form().GateWayWrite(p.data(), static_cast<uint32_t>(p.size()));
      server.Form().SendHeldWork();
    }
  });
  struct Stop {  // before what the pump uses goes, however the test ends
    std::atomic<bool>& Pumping;
    std::thread& Pump;
    ~Stop() {
      Pumping = false;
      Pump.join();
    }
  } stop{pumping, pump};
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the queue is busy
  static const EchoReturn rule;
  const TBytes lost = Marked(9, 300);
  server.Form().FLostReturns.Add(rule, {lost.data(), lost.size(), nullptr, "mute", {}});
  bool back = false;
  for (int i = 0; i < 100000 && !back; ++i) {
    auto p = peer.ReadPacket(std::chrono::seconds(5));
    ASSERT_TRUE(p.has_value());
    back = (*p)[8] == 9;
  }
  EXPECT_TRUE(back);
}

// What waits to go back has a bound of its own: past it, a lost packet is
// dropped with a line naming its command, its sender and its recipient;
// another name for a packet that waits already costs only the name.
TEST_F(GatewayWriteQueue, ReturnsPastTheirBoundAreDroppedWithALine) {
  TLostReturns returns(server.Form(), 10000);
  static const EchoReturn rule;
  const TBytes lost = Marked(5, 3000);
  for (const char* id : {"a", "b", "c", "d"})
    returns.Add(rule, {lost.data(), lost.size(), nullptr, id, {}});
  EXPECT_TRUE(server.WaitForLog(
      "o GateWay : Lost Packet Return Over Bound, Drop : Cmd = 1097 SendID = sender7 Recv ID : d|"));
  EXPECT_LE(returns.Held(), 10000);
  EXPECT_GT(returns.Held(), 9000);
  const auto shared = std::make_shared<const plat::TSharedBytes>(lost.data(), lost.size());
  returns.Drop();
  returns.Add(rule, {shared->Data(), shared->Size(), &shared, "e", "from1"});
  const int64_t one = returns.Held();
  returns.Add(rule, {shared->Data(), shared->Size(), &shared, "f", "from1"});
  EXPECT_LE(returns.Held() - one, 32);
  EXPECT_EQ(server.CountInLog("Over Bound"), 1u);
  returns.Drop();
  EXPECT_EQ(returns.Held(), 0);
}
