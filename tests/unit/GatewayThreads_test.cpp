// The gateway threads in process, driven through a manual clock where their
// timing is the behaviour: the writer's keep-alive, the status batcher's
// gathering waits, the watchdog's looks; and the dispatcher's lines.
#include <gtest/gtest.h>

#include <map>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "server/GateWayProcessThread.h"
#include "server/GateWayStatusThread.h"
#include "server/GateWayWriteThread.h"
#include "server/GateWayobserverThread.h"
#include "server/Msg_SvrConst.h"
#include "support/InProcessServer.h"
#include "support/ServerProcess.h"

using namespace testing_support;

namespace {

const plat::LocalMs kT0 = plat::EncodeLocalMs(2026, 12, 15, 9, 0, 0, 0);

// A test owns the thread it starts and ends it before the window goes.
template <class T>
std::unique_ptr<T> StartOwned(TMainForm& form, std::atomic<T*>& reference) {
  auto thread = std::make_unique<T>();
  thread->FMainForm = &form;
  reference.store(thread.get());
  thread->Start();
  return thread;
}

// Connects the form's gateway link to the listener.
void LinkTo(TMainForm& form, const TestListener& gateway) {
  form.GateWayTCPClient.Host = "127.0.0.1";
  form.GateWayTCPClient.Port = gateway.Port();
  form.GateWayTCPClient.Connect(1000);
}

TBytes CurState(int32_t seq, int32_t state, const std::string& id) {
  TBytes p = NewPacket(MSG_CURSTATE, TCurStatePacket::SizeOf);
  rec::PutI32(p.data(), TCurStatePacket::ServerSeq, seq);
  rec::PutI32(p.data(), TCurStatePacket::State, state);
  rec::PutText(p.data(), TCurStatePacket::UserID, TCurStatePacket::UserIDWidth, id);
  return p;
}

}  // namespace

TEST(GatewayWriter, KeepAliveAfter101IdlePassesAndNoWaitForQueuedPackets) {
  plat::ScopedManualClock clock(kT0);
  plat::Application.Initialize();
  plat::Application.CommandLine = "test";  // start-up ends at once: no writer, no log
  TMainForm form;
  TestListener gateway;
  LinkTo(form, gateway);
  TestClient peer = gateway.Accept();
  auto writer = StartOwned(form, form.FGateWayWriteThread);

  for (int pass = 1; pass <= 101; ++pass) {
    ASSERT_TRUE(clock->WaitForWaiters(1)) << pass;
    if (pass == 101) {
      EXPECT_TRUE(peer.Silent(std::chrono::milliseconds(50)));
    }
    clock->Advance(TGateWayWriteThread::kIdlePassMs);
  }
  auto keepAlive = peer.Read(8);
  ASSERT_TRUE(keepAlive.has_value());
  EXPECT_EQ(U32At(*keepAlive, 0), MSG_KEEPALIVE);
  EXPECT_EQ(U32At(*keepAlive, 4), 8u);

  // A packet handed over goes out without the clock moving at all.
  ASSERT_TRUE(clock->WaitForWaiters(1));
  Bytes ping = HeaderPacket(MSG_STATEREPORT, 8);
  form.GateWayWrite(ping.data(), 8);
  auto sent = peer.Read(8);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, ping);
  writer.reset();
}

// Packets a client thread queues together travel as one queue item. A send
// that fails drops only the packet under way: the packets behind it, in the
// same item and after it, go out on the next link, in order.
TEST(GatewayWriter, AFailedSendDropsOnlyThePacketUnderWay) {
  plat::ScopedManualClock clock(kT0);
  plat::Application.Initialize();
  plat::Application.CommandLine = "test";  // start-up ends at once: no writer, no log
  TMainForm form;
  auto writer = StartOwned(form, form.FGateWayWriteThread);
  auto marked = [](uint8_t mark) {
    Bytes p(100, mark);
    TPacketHeader{MSG_STATEREPORT, 100}.Write(p.data());
    return p;
  };

  // The link is down: the client thread's four packets wait in the queue,
  // the first three as one item (its client sent them together).
  std::thread client([&] {
    int more = 2;
    TGateWayWriteThread::WaitForRoomOnThisThread([] { return false; },
                                                 [&more] { return more-- > 0; });
    for (uint8_t mark = 1; mark <= 4; ++mark) {
      Bytes p = marked(mark);
      form.GateWayWrite(p.data(), static_cast<uint32_t>(p.size()));
    }
  });
  client.join();

  // The next link's peer is gone (reset) before the writer's next pass.
  TestListener gateway;
  ASSERT_TRUE(clock->WaitForWaiters(1));
  LinkTo(form, gateway);
  {
    TestClient gone = gateway.Accept();
    linger hard{1, 0};
    ::setsockopt(gone.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  clock->Advance(TGateWayWriteThread::kIdlePassMs);
  ASSERT_TRUE(WaitUntil([&] { return !form.GateWayTCPClient.Connected(); }));

  ASSERT_TRUE(clock->WaitForWaiters(1));
  form.GateWayTCPClient.Connect(1000);
  TestClient peer = gateway.Accept();
  clock->Advance(TGateWayWriteThread::kIdlePassMs);
  for (uint8_t mark : {2, 3, 4}) {
    auto p = peer.ReadPacket();
    ASSERT_TRUE(p.has_value()) << int(mark);
    EXPECT_EQ(*p, marked(mark));
  }
  EXPECT_TRUE(peer.Silent(std::chrono::milliseconds(100)));
  writer.reset();
}

// A client thread's packets that the socket took only in part: the rest of
// the packet under way waits first in line. When the link then fails, that
// rest is dropped, and the next link gets whole packets only, in order.
TEST(GatewayWriter, TheRestOfAPacketSentInPartNeverReachesTheNextLink) {
  plat::ScopedManualClock clock(kT0);
  plat::Application.Initialize();
  plat::Application.CommandLine = "test";
  TMainForm form;
  TestListener gateway;
  LinkTo(form, gateway);
  TestClient first = gateway.Accept();
  const int window = 64 << 10;  // it reads nothing until the link is closed
  ::setsockopt(first.Fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  auto writer = StartOwned(form, form.FGateWayWriteThread);
  ASSERT_TRUE(clock->WaitForWaiters(1));

  constexpr uint32_t kCount = 500, kSize = 20000;  // three to a block; more than sockets hold
  std::thread client([&] {
    uint32_t more = kCount - 1;
    TGateWayWriteThread::WaitForRoomOnThisThread([] { return false; },
                                                 [&more] { return more-- > 0; });
    for (uint32_t i = 0; i < kCount; ++i) {
      Bytes p(kSize, static_cast<uint8_t>(i));
      TPacketHeader{MSG_STATEREPORT, kSize}.Write(p.data());
      rec::PutU32(p.data(), 8, i);
      form.GateWayWrite(p.data(), kSize);
    }
  });
  client.join();  // sent what the socket took at once, queued the rest

  // The link is closed: under the writer stuck on the full socket, or before
  // it sent the rest. What the first link carried: whole packets, and perhaps
  // the start of the one that was under way.
  form.GateWayTCPClient.Disconnect();
  Bytes carried;
  for (;;) {
    pollfd p{first.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    uint8_t chunk[65536];
    const ssize_t n = ::recv(first.Fd(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    carried.insert(carried.end(), chunk, chunk + n);
  }
  const uint32_t whole = static_cast<uint32_t>(carried.size() / kSize);
  const bool cut = carried.size() % kSize != 0;
  for (uint32_t i = 0; i < whole; ++i) ASSERT_EQ(U32At(carried, i * kSize + 8), i);

  ASSERT_TRUE(clock->WaitForWaiters(1));
  form.GateWayTCPClient.Connect(1000);
  TestClient second = gateway.Accept();
  clock->Advance(TGateWayWriteThread::kIdlePassMs);
  std::vector<uint32_t> marks;
  while (marks.empty() || marks.back() < kCount - 1) {
    auto p = second.ReadPacket();
    ASSERT_TRUE(p.has_value()) << marks.size();
    ASSERT_EQ(p->size(), kSize);
    ASSERT_EQ(U32At(*p, 0), MSG_STATEREPORT);
    marks.push_back(U32At(*p, 8));
    ASSERT_EQ((*p)[kSize - 1], static_cast<uint8_t>(marks.back()));
  }
  // The packet under way is lost with the first link (when nothing of it
  // went out, it may come on the next); every later one comes.
  ASSERT_FALSE(marks.empty());
  if (cut || marks.front() != whole) {
    EXPECT_EQ(marks.front(), whole + 1);
  }
  EXPECT_EQ(marks.back(), kCount - 1);
  for (size_t i = 1; i < marks.size(); ++i) ASSERT_EQ(marks[i], marks[i - 1] + 1) << i;
  EXPECT_TRUE(second.Silent(std::chrono::milliseconds(100)));
  writer.reset();
}

TEST(GatewayWriter, SizeMismatchIsLoggedAndDropped) {
  InProcessServer server;
  TestListener gateway;
  LinkTo(server.Form(), gateway);
  TestClient peer = gateway.Accept();
  auto writer = StartOwned(server.Form(), server.Form().FGateWayWriteThread);

  Bytes packet = HeaderPacket(MSG_CURSTATE, 36);
  packet.resize(30);
  server.Form().GateWayWrite(packet.data(), 30);
  EXPECT_TRUE(server.WaitForLog("ㅇ GateWay Error : GateWayWrite Error : Cmd = 1010 Size = 36 BuffSize = 30"));
  EXPECT_TRUE(peer.Silent(std::chrono::milliseconds(100)));
  writer.reset();
}

class StatusBatcher : public ::testing::Test {
 protected:
  StatusBatcher() : clock(kT0) {}

  void SetUp() override {
    server = std::make_unique<InProcessServer>();
    server->StartListener();
    watcher = server->LoggedInClient("watcher");
    status = StartOwned(server->Form(), server->Form().FGateWayStatusThread);
  }
  void TearDown() override {
    status.reset();
    watcher.Close();
    server.reset();
  }

  // Queues the packets at once and checks that the batch reaches the client
  // exactly when the gathering wait has passed: not 1 ms earlier.
  Bytes BatchAfter(const std::vector<TBytes>& packets, int64_t expectedWaitMs) {
    // The batcher idles in a wait of its own; one more millisecond keeps that
    // wait's end apart from the gathering waits below.
    EXPECT_TRUE(WaitUntil([&] { return status->FDataList.Count() == 0; }));
    EXPECT_TRUE(clock->WaitForWaiters(3));  // the log, the client's header read, the batcher
    clock->Advance(1);
    EXPECT_TRUE(clock->WaitForWaiters(3));
    const plat::LocalMs start = clock->NowLocalMs();
    for (const TBytes& p : packets) status->FDataList.Add(p);
    // The gathering sleeps end at these points; each is entered when the one
    // before it ends.
    for (int64_t end : {200, 500, 900, 1400}) {
      if (end > expectedWaitMs) break;
      EXPECT_TRUE(clock->WaitForDeadline(start + end, status->ThreadID()))
          << "no wait until " << end << " ms";
      clock->Advance(start + end - 1 - clock->NowLocalMs());
      EXPECT_TRUE(watcher.Silent(std::chrono::milliseconds(20))) << "early, at " << end - 1 << " ms";
      clock->Advance(1);
    }
    auto batch = watcher.ReadPacket();
    return batch ? *batch : Bytes{};
  }

  plat::ScopedManualClock clock;
  std::unique_ptr<InProcessServer> server;
  TestClient watcher;
  std::unique_ptr<TGateWayStatusThread> status;
};

TEST_F(StatusBatcher, OneChangeAfter200Ms) {
  Bytes batch = BatchAfter({CurState(3, 1, "abc")}, 200);
  Bytes expected = HeaderPacket(MSG_CURSTATELIST, 14);
  for (uint8_t b : std::initializer_list<uint8_t>{3, 1, 33, 'a', 'b', 'c'}) expected.push_back(b);
  EXPECT_EQ(batch, expected);
}

TEST_F(StatusBatcher, WaitGrowsWithTheBacklog) {
  struct Case {
    int Count;
    int64_t WaitMs;
  };
  for (Case c : {Case{3, 500}, Case{6, 900}, Case{11, 1400}}) {
    std::vector<TBytes> packets;
    for (int i = 0; i < c.Count; ++i) packets.push_back(CurState(7, i, "u" + std::to_string(i)));
    Bytes batch = BatchAfter(packets, c.WaitMs);
    ASSERT_FALSE(batch.empty()) << c.Count;
    size_t at = 8;
    for (int i = 0; i < c.Count; ++i) {
      std::string id = "u" + std::to_string(i);
      ASSERT_LE(at + 3 + id.size(), batch.size());
      EXPECT_EQ(batch[at], 7);
      EXPECT_EQ(batch[at + 1], i);
      EXPECT_EQ(batch[at + 2], id.size() + 30);
      EXPECT_EQ(std::string(batch.begin() + at + 3, batch.begin() + at + 3 + id.size()), id);
      at += 3 + id.size();
    }
    EXPECT_EQ(at, batch.size());
    EXPECT_EQ(U32At(batch, 4), batch.size());
  }
  EXPECT_TRUE(server->WaitForLog("o GateWay : Status remainder : 11\r\n"));
  EXPECT_EQ(server->CountInLog("o GateWay : Status remainder : "), 1u);
}

TEST_F(StatusBatcher, FullAndEmptyIdsAndForeignPackets) {
  const std::string full(20, 'z');
  TBytes notState = CurState(1, 1, "x");
  rec::PutU32(notState.data(), 0, MSG_CURALIAS);  // not a state change: adds nothing
  Bytes batch = BatchAfter({CurState(0x104, 0x202, full), notState, CurState(5, 6, "")}, 500);
  Bytes expected = HeaderPacket(MSG_CURSTATELIST, 8 + 23 + 3);
  expected.insert(expected.end(), {0x04, 0x02, 50});
  expected.insert(expected.end(), full.begin(), full.end());
  expected.insert(expected.end(), {5, 6, 30});
  EXPECT_EQ(batch, expected);
}

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    server.StartListener();
    client = server.LoggedInClient("user1");
  }
  void Start() { process = StartOwned(server.Form(), server.Form().FGateWayProcessThread); }
  void TearDown() override { process.reset(); }

  InProcessServer server;
  TestClient client;
  std::unique_ptr<TGateWayProcessThread> process;
};

TEST_F(Dispatcher, BacklogLineAndAliasSizeLimit) {
  TBytes alias = NewPacket(MSG_CURALIAS, 1024);
  TBytes tooLong = NewPacket(MSG_CURALIAS, 1025);
  server.Form().FGateWayProcessThread.store(nullptr);
  // Queued before the dispatcher starts, so its first pass sees a backlog.
  auto thread = std::make_unique<TGateWayProcessThread>();
  thread->FMainForm = &server.Form();
  thread->FDataList.Add(tooLong);
  thread->FDataList.Add(alias);
  server.Form().FGateWayProcessThread.store(thread.get());
  thread->Start();
  process = std::move(thread);

  auto got = client.ReadPacket();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, alias);
  EXPECT_TRUE(client.Silent(std::chrono::milliseconds(100)));
  EXPECT_TRUE(server.WaitForLog("o GateWay : GW Process : 0 remainder : 2\r\n"));
  EXPECT_TRUE(server.WaitForLog("o GateWay : ADMIN MSG_CURALIAS Packet Size Fail\r\n"));
  EXPECT_EQ(server.CountInLog("GW Process : "), 1u);
}

TEST_F(Dispatcher, UnlistedCodeIsDroppedAndTheNextPacketHandled) {
  Start();
  process->FDataList.Add(NewPacket(9999, 12));
  TBytes buddy = NewPacket(DB_BUDDYCHANGE, 28);
  process->FDataList.Add(buddy);
  auto got = client.ReadPacket();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, buddy);
  EXPECT_TRUE(server.WaitForLog("o GateWay : GateWay Client Read Buffer Error \r\n"));
  EXPECT_TRUE(server.WaitForLog("o GateWay : GateWay Client Read Buffer Clear \r\n"));
  EXPECT_TRUE(WaitUntil([&] { return process->FDataList.Count() == 0; }));
}

TEST_F(Dispatcher, DuplicateLoginAndPollLines) {
  Start();
  TBytes dup = NewPacket(ADMIN_USER_DUP_USER, TDupUserPacket::SizeOf);
  rec::PutText(dup.data(), TDupUserPacket::UserID, TDupUserPacket::UserIDWidth, "user1");
  process->FDataList.Add(dup);
  process->FDataList.Add(NewPacket(MSG_POLLSEND, 300));
  auto got = client.Read(8);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(U32At(*got, 0), ADMIN_USER_DUP_USER);
  EXPECT_TRUE(server.WaitForLog(
      "o GateWay : ADMIN MSG_POLLSEND 수신 받았습니다. 읽어야 할 자료 크기 : 300\r\n"));
  EXPECT_TRUE(server.WaitForLog(
      "o GateWay : ADMIN MSG_POLLSEND 수신 받았습니다. 읽어야 할 자료 크기1 : 300\r\n"));
  EXPECT_TRUE(WaitUntil(
      [&] { return server.CountInLog("o GateWay : ADMIN MSG_POLLSEND 처리 했습니다.") == 2; }));
}

class Watchdog : public ::testing::Test {
 protected:
  Watchdog() : clock(kT0) {}
  void SetUp() override {
    server = std::make_unique<InProcessServer>();
    server->StartListener();
    observer = StartOwned(server->Form(), server->Form().FGateWayObserverThread);
  }
  void TearDown() override {
    observer.reset();
    server.reset();
  }
  TSuspectCell& Cell() { return observer->FSuspectPeer; }
  // True once the watchdog waits ms from now.
  bool InWait(int64_t ms) {
    if (!WaitUntil([&] { return observer->ThreadID() != 0; })) return false;
    return clock->WaitForDeadline(clock->NowLocalMs() + ms, observer->ThreadID());
  }
  // Moves the clock to the end of the watchdog's current wait of ms, once
  // the watchdog is in it.
  void Step(int64_t ms) {
    ASSERT_TRUE(InWait(ms)) << "not waiting " << ms << " ms";
    clock->Advance(ms);
  }
  // The watchdog is back in its idle wait.
  bool Idle() { return InWait(TGateWayobserverThread::kIdleMs); }
  TIdPeerThreadRef Peer(const std::string& id) {
    return server->Form().FindPeer(*server->Form().FPeerList, id);
  }
  size_t Lines(const std::string& text) { return server->CountInLog(text); }

  plat::ScopedManualClock clock;
  std::unique_ptr<InProcessServer> server;
  std::unique_ptr<TGateWayobserverThread> observer;
};

// The client reads until the server sees that it took bytes: its side makes
// room known only once enough of its buffer is free.
bool TakeSome(TestClient& client, const TIdPeerThreadRef& peer) {
  const uint64_t before = peer->Connection().Delivered();
  for (int i = 0; i < 64; ++i) {
    if (!client.Read(64 << 10).has_value()) return false;
    if (WaitUntil([&] { return peer->Connection().Delivered() > before; },
                  std::chrono::milliseconds(100)))
      return true;
  }
  return false;
}

// Whether the cell has a waiting mark on peer.
bool MarkedIn(TSuspectCell& cell, const TIdPeerThreadRef& peer) {
  for (const TSuspectCell::TMark& m : cell.Waiting())
    if (m.Peer == peer) return true;
  return false;
}

TEST_F(Watchdog, CutsOffAClientThatDoesNotReadAndTheBroadcastGoesOn) {
  TestClient stuck = server->LoggedInClient("a-stuck");
  stuck.ShrinkReceiveBuffer();
  TestClient later = server->LoggedInClient("b-later");
  const size_t size = 8 << 20;  // far more than the socket buffers hold
  TBytes big = NewPacket(MSG_CURSTATELIST, size);
  TIdPeerThreadRef stuckPeer = Peer("a-stuck");

  ASSERT_TRUE(Idle());
  std::thread reader([&] { EXPECT_TRUE(later.Read(size, std::chrono::seconds(60)).has_value()); });
  // The broadcast never waits for a client: it returns with the packet for
  // the client that does not read waiting in its backlog, marked.
  server->Form().BroadcastBuffer(big.data(), static_cast<int32_t>(size), &Cell());
  reader.join();  // the next client has it all
  EXPECT_TRUE(WaitUntil([&] { return MarkedIn(Cell(), stuckPeer); }));
  EXPECT_NE(Peer("b-later"), nullptr);
  TestClient newcomer = server->LoggedInClient("c-new");
  EXPECT_NE(Peer("c-new"), nullptr);

  Step(TGateWayobserverThread::kIdleMs);  // the first look
  ASSERT_TRUE(server->WaitForLog("Find Lock Suspect Peer Connection             \r\n"));
  EXPECT_TRUE(server->WaitForLog("Connection UserID : a-stuck\r\n"));
  Step(TGateWayobserverThread::kLookMs);
  Step(TGateWayobserverThread::kLookMs);  // still waiting, not a byte taken: cut off
  EXPECT_TRUE(server->WaitForLog("Find Lock Criminal Peer Connection            \r\n"));
  EXPECT_TRUE(server->WaitForLog("Criminal Peer Connection Clear\r\n"));
  // The packet it never had counts as a failed write.
  EXPECT_TRUE(server->WaitForLog("o GateWay : Admin Msg BroadCast Except rise Connection Disconnect"));
  EXPECT_FALSE(stuckPeer->Connection().Connected());
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(Cell().Waiting().empty());
  EXPECT_EQ(Lines("Send Backlog"), 0u);  // the watchdog's, not the stall rule's
  EXPECT_EQ(Lines("Lock Suspect Peer Connection Clear"), 0u);
}

// A watched packet that waits for a client that takes bytes between the
// looks is not cut: the suspect lines, then the clear lines, and it goes out
// whole.
TEST_F(Watchdog, ReaderThatTakesBytesIsSuspectedButNotCut) {
  TestClient slow = server->LoggedInClient("slow");
  const size_t size = 16 << 20;  // more than the socket buffers on both sides take
  TBytes big = NewPacket(MSG_CURSTATELIST, size);
  TIdPeerThreadRef peer = Peer("slow");
  ASSERT_TRUE(Idle());
  server->Form().BroadcastBuffer(big.data(), static_cast<int32_t>(size), &Cell());
  ASSERT_TRUE(MarkedIn(Cell(), peer));
  Step(TGateWayobserverThread::kIdleMs);
  ASSERT_TRUE(server->WaitForLog("Connection UserID : slow\r\n"));
  Step(TGateWayobserverThread::kLookMs);
  const uint64_t before = peer->Connection().Delivered();
  ASSERT_TRUE(slow.Read(64 << 10).has_value());  // it reads a little meanwhile
  ASSERT_TRUE(WaitUntil([&] { return peer->Connection().Delivered() > before; }));
  Step(TGateWayobserverThread::kLookMs);
  ASSERT_TRUE(server->WaitForLog("Lock Suspect Peer Connection Clear\r\n"));
  EXPECT_EQ(Lines("Criminal"), 0u);
  EXPECT_TRUE(peer->Connection().Connected());
  EXPECT_TRUE(slow.Read(size - (64 << 10), std::chrono::seconds(30)).has_value());
}

// A marked packet that goes out within the first 500 ms leaves only the
// suspect lines; one that goes out between the looks, the clear lines too.
TEST_F(Watchdog, WriteEndingInTimeLeavesOnlyTheSuspectLines) {
  TestClient client = server->LoggedInClient("quick");
  TIdPeerThreadRef peer = Peer("quick");
  const TBytes big = NewPacket(MSG_CURSTATELIST, 16 << 20);  // more than the sockets hold
  const std::string equals(46, '=');
  auto markAndWait = [&] {
    TMainForm::WriteMarked(*peer, peer, plat::TOutPacket::Bytes(big.data(), big.size()), &Cell());
    ASSERT_TRUE(MarkedIn(Cell(), peer));
  };
  auto takeItAll = [&] {
    ASSERT_TRUE(client.Read(big.size(), std::chrono::seconds(20)).has_value());
    ASSERT_TRUE(WaitUntil([&] { return !MarkedIn(Cell(), peer); }));
  };
  ASSERT_TRUE(Idle());
  markAndWait();
  Step(TGateWayobserverThread::kIdleMs);
  ASSERT_TRUE(server->WaitForLog("Connection UserID : quick"));
  takeItAll();
  Step(TGateWayobserverThread::kLookMs);
  ASSERT_TRUE(Idle());
  server->Form().AddSystemLog("after");
  ASSERT_TRUE(server->WaitForLog("after"));
  EXPECT_EQ(Lines(equals), 2u);
  EXPECT_EQ(Lines("Clear"), 0u);

  markAndWait();
  Step(TGateWayobserverThread::kIdleMs);
  Step(TGateWayobserverThread::kLookMs);
  ASSERT_TRUE(InWait(TGateWayobserverThread::kLookMs));  // the second look has begun
  takeItAll();
  Step(TGateWayobserverThread::kLookMs);
  ASSERT_TRUE(server->WaitForLog("Lock Suspect Peer Connection Clear\r\n"));
  EXPECT_TRUE(WaitUntil([&] { return Lines(equals) == 6; }));
  EXPECT_EQ(Lines("Criminal"), 0u);
  EXPECT_TRUE(peer->Connection().Connected());
}

// Every marked client is judged at each pass: the ones that take nothing are
// cut together (two marks on one count as one), and one that keeps being
// marked and reads hides nobody. The suspect lines name the newest mark.
TEST_F(Watchdog, EveryMarkedClientIsJudgedAndTheStuckOnesCutTogether) {
  TestClient stuck1 = server->LoggedInClient("stuck1");
  TestClient stuck2 = server->LoggedInClient("stuck2");
  TestClient reading = server->LoggedInClient("reading");
  stuck1.ShrinkReceiveBuffer();
  stuck2.ShrinkReceiveBuffer();
  const TBytes big = NewPacket(MSG_CURSTATELIST, 8 << 20);
  std::map<std::string, TIdPeerThreadRef> peers;
  for (const char* id : {"stuck1", "stuck2", "reading"}) peers[id] = Peer(id);
  auto mark = [&](const std::string& id) {
    const TIdPeerThreadRef& peer = peers.at(id);
    TMainForm::WriteMarked(*peer, peer, plat::TOutPacket::Bytes(big.data(), big.size()), &Cell());
  };
  ASSERT_TRUE(Idle());
  mark("stuck1");
  mark("stuck2");
  mark("reading");
  Step(TGateWayobserverThread::kIdleMs);
  ASSERT_TRUE(server->WaitForLog("Connection UserID : reading\r\n"));
  Step(TGateWayobserverThread::kLookMs);
  ASSERT_TRUE(InWait(TGateWayobserverThread::kLookMs));
  mark("stuck1");  // a second mark on a client that takes nothing
  mark("reading");  // a newer mark on the one that reads
  const uint64_t before = peers["reading"]->Connection().Delivered();
  ASSERT_TRUE(reading.Read(64 << 10).has_value());
  ASSERT_TRUE(WaitUntil([&] { return peers["reading"]->Connection().Delivered() > before; }));
  Step(TGateWayobserverThread::kLookMs);
  ASSERT_TRUE(WaitUntil([&] { return Lines("Criminal Peer Connection Clear") == 2; }));
  ASSERT_TRUE(InWait(TGateWayobserverThread::kLookMs));  // the next pass, for "reading"
  server->Form().AddSystemLog("after");
  ASSERT_TRUE(server->WaitForLog("after"));
  EXPECT_EQ(Lines("Lock Suspect Peer Connection Clear"), 1u);
  EXPECT_EQ(Lines("Find Lock Suspect Peer Connection"), 2u);
  EXPECT_EQ(Lines("Connection UserID : stuck1\r\n"), 1u);  // each criminal names its own
  EXPECT_EQ(Lines("Connection UserID : stuck2\r\n"), 1u);
  EXPECT_EQ(Lines("Connection UserID : reading\r\n"), 2u);  // the suspect, at each pass
  EXPECT_FALSE(peers["stuck1"]->Connection().Connected());
  EXPECT_FALSE(peers["stuck2"]->Connection().Connected());
  EXPECT_TRUE(peers["reading"]->Connection().Connected());
}

// Many marked clients log as one cell would: per look one suspect block,
// naming the newest mark, and one clear block unless that one is cut; every
// client cut has its own criminal block, all in the one look.
TEST_F(Watchdog, ManyMarkedClientsLogOneSuspectAndOneClearPerLook) {
  const std::vector<std::string> readers = {"r0", "r1", "r2", "r3"};
  const std::vector<std::string> stuck = {"s0", "s1", "s2"};
  std::map<std::string, TestClient> clients;
  std::map<std::string, TIdPeerThreadRef> peers;
  for (const auto* group : {&readers, &stuck})
    for (const std::string& id : *group) {
      clients.emplace(id, server->LoggedInClient(id));
      peers[id] = Peer(id);
    }
  for (const std::string& id : stuck) clients.at(id).ShrinkReceiveBuffer();
  // More than the sockets on both sides hold, so that the readers' marks
  // keep waiting while they take a little at each pass.
  const TBytes big = NewPacket(MSG_CURSTATELIST, 16 << 20);
  const TBytes small = NewPacket(MSG_CURSTATELIST, 1024);
  auto mark = [&](const std::string& id, const TBytes& packet) {
    const TIdPeerThreadRef& peer = peers.at(id);
    TMainForm::WriteMarked(*peer, peer, plat::TOutPacket::Bytes(packet.data(), packet.size()),
                           &Cell());
  };
  // Between the looks: the readers' marks are renewed (the last one renewed
  // is the newest) and each takes a little.
  auto renewAndRead = [&](const std::vector<std::string>& order) {
    ASSERT_TRUE(InWait(TGateWayobserverThread::kLookMs));  // the second look has begun
    for (const std::string& id : order) mark(id, small);
    for (const std::string& id : order) ASSERT_TRUE(TakeSome(clients.at(id), peers.at(id))) << id;
  };
  // Once the next pass has made its first look (and waits for the clock),
  // every line so far is in the log.
  auto settled = [&](const std::string& tag) {
    ASSERT_TRUE(InWait(TGateWayobserverThread::kLookMs));
    server->Form().AddSystemLog(tag);
    ASSERT_TRUE(server->WaitForLog(tag));
  };

  ASSERT_TRUE(Idle());
  for (const std::string& id : readers) mark(id, big);
  for (const std::string& id : stuck) mark(id, big);  // s2 is the newest
  Step(TGateWayobserverThread::kIdleMs);
  Step(TGateWayobserverThread::kLookMs);
  renewAndRead({"r0", "r1", "r2", "r3"});
  Step(TGateWayobserverThread::kLookMs);
  settled("pass 1");
  // The next pass's first look names the newest mark, r3.
  EXPECT_EQ(Lines("Connection UserID : r3\r\n"), 1u);
  EXPECT_EQ(Lines("Find Lock Suspect Peer Connection"), 2u);
  EXPECT_EQ(Lines("Lock Suspect Peer Connection Clear"), 0u);  // the one named was cut
  for (const std::string& id : stuck) {
    EXPECT_FALSE(peers.at(id)->Connection().Connected()) << id;
    const size_t expected = id == "s2" ? 2 : 1;  // suspect and criminal, or criminal
    EXPECT_EQ(Lines("Connection UserID : " + id + "\r\n"), expected) << id;
  }
  EXPECT_EQ(Lines("Find Lock Criminal Peer Connection"), stuck.size());

  Step(TGateWayobserverThread::kLookMs);
  renewAndRead({"r3", "r2", "r1", "r0"});
  Step(TGateWayobserverThread::kLookMs);
  Step(TGateWayobserverThread::kLookMs);  // the next pass
  renewAndRead({"r1", "r2", "r3", "r0"});
  Step(TGateWayobserverThread::kLookMs);
  settled("pass 3");
  // Passes 2 and 3: one suspect block each (and the fourth pass's), naming
  // r3, r0 and r0, and one clear block each; nothing else for the readers.
  EXPECT_EQ(Lines("Find Lock Suspect Peer Connection"), 4u);
  EXPECT_EQ(Lines("Lock Suspect Peer Connection Clear"), 2u);
  EXPECT_EQ(Lines("Connection UserID : r3\r\n"), 1u);
  EXPECT_EQ(Lines("Connection UserID : r0\r\n"), 2u);
  for (const char* id : {"r1", "r2"})
    EXPECT_EQ(Lines(std::string("Connection UserID : ") + id), 0u) << id;
  EXPECT_EQ(Lines(std::string(46, '=')), 2u * (4 + 2 + stuck.size()));
  EXPECT_EQ(Lines("Criminal Peer Connection Clear"), stuck.size());
  for (const std::string& id : readers) EXPECT_TRUE(peers.at(id)->Connection().Connected()) << id;
}
