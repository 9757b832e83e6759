// A connection's backlog and its sender: writes that never wait, and go out
// whole and in order as the peer reads; a backlog past its bound, or one its
// peer takes nothing from, ends the connection, and every packet its peer
// never had goes to its rule (what arrived and what went back add up to what
// was written, once each); memory counted at its real cost, a packet for
// many held once, and the clients holding the most cut past the budget; the
// orderly close that sends what waits first.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ClientMemory.h"
#include "platform/Clock.h"
#include "platform/IdBacklogSender.h"
#include "platform/IdTCPConnection.h"
#include "support/ServerProcess.h"
#include "support/TestClient.h"

using namespace testing_support;
using plat::TIdTCPConnection;
using TCut = TIdTCPConnection::TCut;

namespace {

// A packet of n bytes: its number, then bytes that tell it apart.
Bytes Packet(uint32_t number, size_t n) {
  Bytes p(n, static_cast<uint8_t>(number * 7 + 1));
  for (size_t i = 0; i < 4 && i < n; ++i) p[i] = static_cast<uint8_t>(number >> (8 * i));
  return p;
}

// Notes every packet lost, with its payload and whom it was for.
class NotingRule : public plat::TLostRule {
 public:
  void Lost(void*, const TPacket& p) const override {
    std::lock_guard<std::mutex> g(FLock);
    FLost.emplace_back(p.Data, p.Data + p.Size);
    FShared.push_back(p.Shared != nullptr);
  }
  std::vector<Bytes> Noted() const {
    std::lock_guard<std::mutex> g(FLock);
    return FLost;
  }

 private:
  mutable std::mutex FLock;
  mutable std::vector<Bytes> FLost;
  mutable std::vector<bool> FShared;
};

// Everything the peer can still read, until the connection ends.
Bytes ReadToTheEnd(TestClient& peer) {
  Bytes all;
  uint8_t buf[64 << 10];
  for (int idle = 0; idle < 100;) {  // a bounded wait for the end
    const ssize_t n = ::recv(peer.Fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      all.insert(all.end(), buf, buf + n);
      idle = 0;
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    } else {
      ++idle;
      ::usleep(10000);
    }
  }
  return all;
}

// What the peer read and what its rule was handed are the packets written,
// in order, once each: the ones that arrived whole, then the lost ones (a
// packet cut off in the middle is lost: its client cannot use a part).
void ExpectEachOnce(const std::vector<Bytes>& written, const Bytes& arrived,
                    const NotingRule& rule) {
  size_t at = 0, k = 0;
  for (; k < written.size() && at + written[k].size() <= arrived.size(); ++k) {
    ASSERT_TRUE(std::equal(written[k].begin(), written[k].end(), arrived.begin() + at)) << k;
    at += written[k].size();
  }
  if (at < arrived.size()) {  // the part of the next packet that arrived
    ASSERT_LT(k, written.size()) << "more arrived than was written";
    ASSERT_TRUE(std::equal(arrived.begin() + static_cast<ptrdiff_t>(at), arrived.end(),
                           written[k].begin()));
  }
  // The rules run once the cut is finished, on the sender's thread.
  WaitUntil([&] { return k + rule.Noted().size() >= written.size(); });
  const std::vector<Bytes> lost = rule.Noted();
  ASSERT_EQ(k + lost.size(), written.size())
      << k << " of " << written.size() << " arrived whole, " << lost.size() << " lost";
  for (size_t i = 0; i < lost.size(); ++i) ASSERT_TRUE(lost[i] == written[k + i]) << "lost " << i;
}

// A connection with a backlog on the accepted side of a loopback pair, its
// peer, and what its sender reported.
struct Backlogged {
  explicit Backlogged(int64_t stallMs = 60000)
      : own(std::make_unique<plat::TIdBacklogSender>(stallMs)), sender(*own) {
    Connect();
    sender.OnCut = [this](TIdTCPConnection&, TCut why, size_t waiting) {
      std::lock_guard<std::mutex> g(lock);
      cuts.emplace_back(why, waiting);
    };
  }
  // One of several connections of one sender, which reports to the owner;
  // its peer with the receive buffer given (before it connects: see
  // TestClient).
  explicit Backlogged(plat::TIdBacklogSender& shared, int receiveBuffer = 0) : sender(shared) {
    Connect(receiveBuffer);
  }
  ~Backlogged() {
    if (own) own->Stop();
  }
  void Connect(int receiveBuffer = 0) {
    peer = TestClient(listener.Port(), receiveBuffer);
    accepted = listener.Accept();
    // The send buffer the server's listener gives its connections.
    const int sendBuffer = TIdTCPConnection::kSendBuffer;
    ::setsockopt(accepted.Fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    connection = std::make_shared<TIdTCPConnection>(::dup(accepted.Fd()));
    connection->UseBacklog(&sender, connection, this);
  }

  // Writes a packet whose loss goes to the rule, held by reference when large.
  uint64_t Write(const Bytes& packet) {
    plat::TShareSource source(packet.data(), packet.size());
    plat::TOutPacket out = plat::TOutPacket::Bytes(packet.data(), packet.size(), &source);
    out.Rule = &rule;
    out.Payload = out.Spans[0];
    return connection->Write(out);
  }
  // Writes packets of size bytes until the backlog holds some.
  std::vector<Bytes> FillPastTheSocket(size_t size) {
    std::vector<Bytes> written;
    while (connection->BacklogBytes() == 0) {
      written.push_back(Packet(static_cast<uint32_t>(written.size()), size));
      Write(written.back());
    }
    return written;
  }
  std::vector<std::pair<TCut, size_t>> Cuts() {
    std::lock_guard<std::mutex> g(lock);
    return cuts;
  }

  std::unique_ptr<plat::TIdBacklogSender> own;
  plat::TIdBacklogSender& sender;
  NotingRule rule;
  TestListener listener;
  TestClient peer, accepted;
  std::shared_ptr<TIdTCPConnection> connection;
  std::mutex lock;
  std::vector<std::pair<TCut, size_t>> cuts;
};

}  // namespace

TEST(ClientBacklog, WritesNeverWaitAndGoOutWholeAndInOrder) {
  Backlogged b;
  // Far more than the socket buffers take, written while the peer reads
  // nothing: every write returns at once.
  std::vector<Bytes> written;
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t n = 0; n < 200; ++n) {
    written.push_back(Packet(n, 1000 + 997 * (n % 100)));
    b.Write(written.back());
  }
  // A write that waited for the peer would never return (a slow build on a
  // loaded machine takes a second or two).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_GT(b.connection->BacklogBytes(), 0u);
  TestClient reader = std::move(b.peer);
  for (const Bytes& p : written) {
    auto got = reader.Read(p.size(), std::chrono::seconds(20));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, p);
  }
  EXPECT_TRUE(WaitUntil([&] { return b.connection->BacklogBytes() == 0; }));
  // Kept until acknowledged, then let go of.
  EXPECT_TRUE(WaitUntil([&] { return b.sender.Holding() == 0; }));
  EXPECT_EQ(b.connection->Holding(), 0u);
  EXPECT_TRUE(b.rule.Noted().empty());
  EXPECT_TRUE(b.Cuts().empty());
  EXPECT_TRUE(b.connection->Connected());
}

// Held-back replies go first, then the next packet, also when both wait.
TEST(ClientBacklog, HeldRepliesGoOutBeforeTheNextPacket) {
  Backlogged b;
  std::vector<Bytes> written = b.FillPastTheSocket(64 << 10);
  const Bytes reply = Packet(9999, 8), next = Packet(10000, 100);
  b.connection->WriteLater(reply.data(), reply.size());
  b.Write(next);
  written.push_back(reply);
  written.push_back(next);
  for (const Bytes& p : written) {
    auto got = b.peer.Read(p.size(), std::chrono::seconds(10));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, p);
  }
}

// A write that would take the backlog past its bound fails and ends the
// connection, with the bytes that waited; every packet the peer never had,
// whether it waited or lay in the socket's own buffer, goes to its rule.
TEST(ClientBacklog, BacklogPastItsBoundEndsTheConnectionAndLosesNothing) {
  for (size_t size : {size_t{1} << 20, size_t{3000}}) {  // shared, and copied
    SCOPED_TRACE(size);
    Backlogged b;
    std::vector<Bytes> written = b.FillPastTheSocket(size);
    for (uint32_t n = static_cast<uint32_t>(written.size());; ++n) {
      Bytes p = Packet(n, size);
      try {
        b.Write(p);
      } catch (const plat::EIdBacklogFull&) {
        break;  // not taken: its writer's failure rule is for it
      }
      written.push_back(p);
      ASSERT_LT(n, (64u << 20) / size) << "no bound";
    }
    EXPECT_FALSE(b.connection->Connected());
    ASSERT_TRUE(WaitUntil([&] { return b.Cuts().size() == 1; }));
    EXPECT_EQ(b.Cuts()[0].first, TCut::Full);
    EXPECT_GT(b.Cuts()[0].second, TIdTCPConnection::kBacklogLimit / 2);
    EXPECT_LE(b.Cuts()[0].second, TIdTCPConnection::kBacklogLimit);
    const Bytes arrived = ReadToTheEnd(b.peer);
    ExpectEachOnce(written, arrived, b.rule);
    EXPECT_THROW(b.Write(Packet(0, 8)), plat::EIdNotConnected);
    EXPECT_TRUE(WaitUntil([&] { return b.sender.Holding() == 0; }));
  }
}

// A client that takes no byte for the stall time is cut, whatever waits
// for it; one that takes bytes, however few, is left alone. The looks run
// on the test's clock: each step waits until the sender is back in its wait.
TEST(ClientBacklog, StalledBacklogEndsItsConnectionUnlessItMoves) {
  plat::ScopedManualClock clock(1000000);
  constexpr int64_t kStall = 1000;
  constexpr int64_t kLook = plat::TIdBacklogSender::kLookMs;
  Backlogged b(kStall);
  std::vector<Bytes> written = b.FillPastTheSocket(1 << 20);
  for (uint32_t n = 500; n < 524; ++n) {  // far more than the reads below take
    written.push_back(Packet(n, 1 << 20));
    b.Write(written.back());
  }
  // One look of the sender: the clock moves once the sender waits for it,
  // and the step ends once the sender has run the look (it waits again, or
  // the look cut the connection).
  auto inWait = [&](int64_t realMs) {
    return clock->WaitForDeadline(clock->NowLocalMs() + kLook, 0, realMs);
  };
  auto look = [&] {
    ASSERT_TRUE(inWait(5000));
    clock->Advance(kLook);
    ASSERT_TRUE(WaitUntil([&] { return !b.connection->Connected() || inWait(10); }));
  };
  look();  // the sender's first look, once it holds the connection

  // The peer reads some in each stall time: it is reading. (Its side makes
  // room known in steps of a good part of its buffer.)
  for (int i = 0; i < 6; ++i) {
    const uint64_t taken = b.connection->Delivered();
    ASSERT_TRUE(b.peer.Read(1 << 20).has_value());
    ASSERT_TRUE(WaitUntil([&] { return b.connection->Delivered() > taken; }));
    for (int k = 0; k < kStall / kLook / 2; ++k) look();
    ASSERT_TRUE(b.connection->Connected()) << i;
  }
  // Then nothing (once the peer's side has taken what its buffer holds): cut.
  for (int i = 0; i < 3 * kStall / kLook && b.connection->Connected(); ++i) look();
  ASSERT_FALSE(b.connection->Connected());
  ASSERT_TRUE(WaitUntil([&] { return b.Cuts().size() == 1; }));
  EXPECT_EQ(b.Cuts()[0].first, TCut::Stalled);
  // What the test read before, then the rest.
  Bytes got;
  for (const Bytes& p : written) got.insert(got.end(), p.begin(), p.end());
  got.resize(6u << 20);
  const Bytes arrived = ReadToTheEnd(b.peer);
  got.insert(got.end(), arrived.begin(), arrived.end());
  ExpectEachOnce(written, got, b.rule);
}

// The orderly close ends reading at once and sends what waits before it
// shuts the socket; the close at once drops it, and the peer's rule has
// every packet it never had.
TEST(ClientBacklog, OrderlyCloseSendsWhatWaitsFirst) {
  {
    Backlogged b;
    std::vector<Bytes> written = b.FillPastTheSocket(256 << 10);
    b.connection->Disconnect();
    EXPECT_FALSE(b.connection->Connected());
    EXPECT_THROW(b.Write(Packet(0, 8)), plat::EIdNotConnected);
    for (const Bytes& p : written) {
      auto got = b.peer.Read(p.size(), std::chrono::seconds(10));
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(*got, p);
    }
    EXPECT_TRUE(b.peer.WaitClosed(std::chrono::seconds(5)));
    EXPECT_TRUE(WaitUntil([&] { return b.sender.Holding() == 0; }));
    EXPECT_TRUE(b.rule.Noted().empty());
  }
  {
    Backlogged b;
    std::vector<Bytes> written = b.FillPastTheSocket(256 << 10);
    b.connection->DisconnectSocket();
    ASSERT_TRUE(WaitUntil([&] { return b.Cuts().size() == 1; }));
    EXPECT_EQ(b.Cuts()[0].first, TCut::Closed);
    ExpectEachOnce(written, ReadToTheEnd(b.peer), b.rule);
  }
  {
    // A client that goes on sending after the close still gets every byte
    // written for it, also bytes no rule covers that are still in the
    // socket: its bytes must not reset the link while ours wait.
    Backlogged b;
    b.peer.ShrinkReceiveBuffer();
    Bytes written;
    for (uint32_t n = 0; n < 8; ++n) {  // far less than the sockets hold
      const Bytes p = Packet(n, 3000);
      b.connection->WriteBuffer(p.data(), p.size());
      written.insert(written.end(), p.begin(), p.end());
    }
    ASSERT_EQ(b.connection->BacklogBytes(), 0u);
    b.connection->Disconnect();
    ASSERT_TRUE(b.peer.Send(Bytes(1000, 'x')));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // before it reads
    const Bytes arrived = ReadToTheEnd(b.peer);
    EXPECT_EQ(arrived.size(), written.size());
    EXPECT_TRUE(arrived == written);
    EXPECT_TRUE(WaitUntil([&] { return b.sender.Holding() == 0; }));
    EXPECT_TRUE(b.Cuts().empty());
  }
}

// A client that resets its link is cut at the sender's next look, also
// when nothing waits to be sent any more: what it never acknowledged goes to
// its rules, the tail of what was written.
TEST(ClientBacklog, ClientThatResetsItsLinkIsCutAndItsPacketsGoBack) {
  Backlogged b;
  b.peer.ShrinkReceiveBuffer();
  std::vector<Bytes> written;
  for (uint32_t n = 0; n < 8; ++n) {  // far less than the sockets hold
    written.push_back(Packet(n, 3000));
    b.Write(written.back());
  }
  ASSERT_EQ(b.connection->BacklogBytes(), 0u);
  const linger reset{1, 0};
  ::setsockopt(b.peer.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  b.peer.Close();
  ASSERT_TRUE(WaitUntil([&] { return b.Cuts().size() == 1; }));
  EXPECT_EQ(b.Cuts()[0].first, TCut::Failed);
  // A client that read nothing into a small buffer cannot have acknowledged
  // the last packet: the rules have run once it is noted.
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<Bytes> noted = b.rule.Noted();
    return !noted.empty() && noted.back() == written.back();
  }));
  const std::vector<Bytes> lost = b.rule.Noted();
  ASSERT_LE(lost.size(), written.size());
  EXPECT_EQ(lost, std::vector<Bytes>(written.end() - static_cast<ptrdiff_t>(lost.size()), written.end()));
}

// An orderly close whose held-back replies would take the backlog past its
// bound is a cut like any other, with its report.
TEST(ClientBacklog, OrderlyClosePastTheBoundIsCutAsFull) {
  Backlogged b;
  b.FillPastTheSocket(1 << 20);
  while (b.connection->Holding() < TIdTCPConnection::kBacklogLimit - (3u << 20))
    b.Write(Packet(1, 1 << 20));
  const Bytes replies(4u << 20, 'r');
  b.connection->WriteLater(replies.data(), replies.size());
  b.connection->Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return b.Cuts().size() == 1; }));
  EXPECT_EQ(b.Cuts()[0].first, TCut::Full);
  EXPECT_TRUE(WaitUntil([&] { return !b.rule.Noted().empty(); }));  // after the report
}

// What waits is counted at its real cost: small packets share blocks, so a
// peer that never reads replies costs what it was sent, and its bound stops
// it; a packet that waits for many is held once.
TEST(ClientBacklog, MemoryIsCountedAtItsRealCostAndASharedPacketOnce) {
  plat::TClientMemory& memory = plat::TClientMemory::Instance();
  {
    Backlogged b;
    b.peer.ShrinkReceiveBuffer();
    b.FillPastTheSocket(64 << 10);
    const int64_t before = memory.Used();
    const Bytes reply = Packet(1, 8);
    size_t written = 0;
    try {
      for (; written < (8u << 20); ++written) b.connection->WriteBuffer(reply.data(), reply.size());
    } catch (const plat::EIdBacklogFull&) {
    }
    EXPECT_GT(written, TIdTCPConnection::kBacklogLimit / 8 / 2) << "cut long before its bound";
    EXPECT_LT(written, TIdTCPConnection::kBacklogLimit / 8) << "counted below its cost";
    // Its memory went back with the cut.
    EXPECT_TRUE(WaitUntil([&] { return memory.Used() <= before; }));
  }
  {
    const Bytes big = Packet(7, 8 << 20);
    std::vector<std::unique_ptr<Backlogged>> many;
    for (int i = 0; i < 8; ++i) {
      many.push_back(std::make_unique<Backlogged>());
      many.back()->peer.ShrinkReceiveBuffer();
    }
    const int64_t before = memory.Used();
    plat::TShareSource source(big.data(), big.size());
    for (auto& b : many) {
      plat::TOutPacket out = plat::TOutPacket::Bytes(big.data(), big.size(), &source);
      out.Rule = &b->rule;
      out.Payload = out.Spans[0];
      b->connection->Write(out);
      EXPECT_GE(b->connection->Holding(), big.size() - (4u << 20));
    }
    const int64_t held = memory.Used() - before;
    EXPECT_GE(held, static_cast<int64_t>(big.size()));
    EXPECT_LT(held, static_cast<int64_t>(big.size() + (1u << 20)));
  }
}

// The process's one budget, set by a test and restored whatever the test's
// outcome; cuts reported by the sender its clients share.
class ClientBudget : public ::testing::Test {
 protected:
  ClientBudget() : memory(plat::TClientMemory::Instance()), budget(memory.Budget()) {
    sender.OnCut = [](TIdTCPConnection& c, TCut why, size_t waiting) {
      Backlogged& b = *static_cast<Backlogged*>(c.Owner());
      std::lock_guard<std::mutex> g(b.lock);
      b.cuts.emplace_back(why, waiting);
    };
  }
  ~ClientBudget() override {
    memory.SetBudget(budget);
    sender.Stop();
  }
  // A client of the shared sender whose peer reads nothing, its socket full.
  Backlogged& Client(size_t fill = 64 << 10) {
    clients.push_back(std::make_unique<Backlogged>(sender, 4096));
    Backlogged& b = *clients.back();
    b.FillPastTheSocket(fill);
    return b;
  }
  bool Cut(size_t k) { return !clients[k]->Cuts().empty(); }

  plat::TClientMemory& memory;
  const int64_t budget;
  plat::TIdBacklogSender sender;
  std::vector<std::unique_ptr<Backlogged>> clients;
};

// Past the budget for all clients, the clients whose cuts give back the most
// are cut first, each reported with what it held; the others keep their
// connections.
TEST_F(ClientBudget, PastTheBudgetTheLargestHoldersAreCut) {
  for (size_t mib : {1, 6, 2, 8}) {
    Backlogged& b = Client();
    for (size_t i = 0; i < mib * 16; ++i) b.Write(Packet(static_cast<uint32_t>(i), 64 << 10));
  }
  // Room for the two smaller ones.
  memory.SetBudget(memory.Used() - (13 << 20));
  clients[0]->Write(Packet(1, 64 << 10));  // an addition past the budget tells the sender
  ASSERT_TRUE(WaitUntil([&] { return clients[3]->Cuts().size() == 1; }));
  EXPECT_EQ(clients[3]->Cuts()[0].first, TCut::Budget);
  EXPECT_GT(clients[3]->Cuts()[0].second, 8u << 20);
  ASSERT_TRUE(WaitUntil([&] { return clients[1]->Cuts().size() == 1; }));
  EXPECT_EQ(clients[1]->Cuts()[0].first, TCut::Budget);
  EXPECT_TRUE(clients[0]->connection->Connected());
  EXPECT_TRUE(clients[2]->connection->Connected());
}

// Past the budget with nothing a cut could give back (memory no client
// holds), the sender waits for more to be added rather than looking at
// every connection again and again; a client that then fills its backlog is
// still cut.
TEST_F(ClientBudget, AClientThatGrowsWhileNothingCanBeCutIsStillCut) {
  constexpr int64_t kNobodys = 4 << 20;
  struct GiveBack {  // the account is the process's: it is left as found
    plat::TClientMemory& Memory;
    ~GiveBack() { Memory.Sub(kNobodys); }
  } giveBack{memory};
  sender.Start();
  memory.SetBudget(memory.Used() + (1 << 20));
  memory.Add(kNobodys);  // past the budget: the sender looks, and finds nobody
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  clients.push_back(std::make_unique<Backlogged>(sender, 4096));
  Backlogged& late = *clients.back();
  for (uint32_t i = 0; i < 64; ++i) {
    try {
      late.Write(Packet(i, 64 << 10));
    } catch (const plat::EIdException&) {
      break;  // cut already
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return Cut(0); }));
  EXPECT_EQ(late.Cuts()[0].first, TCut::Budget);
}

// A packet that several backlogs hold comes back only with the last of
// them: past the budget, the holders of one packet are cut together, all of
// them, and no holder of another, rather than a few of each, which frees
// nothing.
TEST_F(ClientBudget, APacketForManyComesBackOnlyWithItsLastHolder) {
  constexpr int kGroups = 3, kPerGroup = 5;
  std::vector<Bytes> packets;
  for (int g = 0; g < kGroups; ++g) {
    std::vector<Backlogged*> group;
    for (int i = 0; i < kPerGroup; ++i) group.push_back(&Client(2000));
    for (int k = 0; k < 2; ++k) {  // two packets of 4 MiB for the group
      packets.push_back(Packet(static_cast<uint32_t>(g * 2 + k), 4 << 20));
      const Bytes& p = packets.back();
      plat::TShareSource source(p.data(), p.size(), /*many=*/true);
      for (Backlogged* b : group) {
        plat::TOutPacket out = plat::TOutPacket::Bytes(p.data(), p.size(), &source);
        out.Rule = &b->rule;
        out.Payload = out.Spans[0];
        b->connection->Write(out);
      }
    }
  }
  // Room for two of the groups' packets.
  memory.SetBudget(memory.Used() - (6 << 20));
  clients[0]->Write(Packet(1, 64 << 10));
  // The first cut is followed by the rest of its group.
  ASSERT_TRUE(WaitUntil([&] {
    size_t cut = 0;
    for (size_t k = 0; k < clients.size(); ++k) cut += Cut(k);
    return cut >= kPerGroup;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // no more follow
  int groupsTouched = 0, cut = 0;
  for (int g = 0; g < kGroups; ++g) {
    int inGroup = 0;
    for (int i = 0; i < kPerGroup; ++i) inGroup += Cut(static_cast<size_t>(g * kPerGroup + i));
    groupsTouched += inGroup > 0;
    cut += inGroup;
    if (inGroup > 0) {
      EXPECT_EQ(inGroup, kPerGroup) << "group " << g;
    }
  }
  EXPECT_EQ(groupsTouched, 1);
  EXPECT_EQ(cut, kPerGroup);
  EXPECT_LE(memory.Used(), memory.Budget());
}

// The bound takes two of the largest packets with what keeping them costs.
TEST(ClientBacklog, TwoOfTheLargestPacketsFitTheBound) {
  Backlogged b;
  b.peer.ShrinkReceiveBuffer();
  constexpr size_t kLargest = 16u << 20;
  for (uint32_t n = 0; n < 2; ++n) EXPECT_NO_THROW(b.Write(Packet(n, kLargest))) << n;
  EXPECT_TRUE(b.connection->Connected());
  EXPECT_THROW(b.Write(Packet(2, 1 << 20)), plat::EIdBacklogFull);
}

// What a backlog holds reaches the account within a small step, however
// little it is: a block of small packets is counted as soon as it is taken.
TEST(ClientBacklog, WhatABacklogHoldsReachesTheAccountAtOnce) {
  plat::TClientMemory& memory = plat::TClientMemory::Instance();
  Backlogged b;
  b.peer.ShrinkReceiveBuffer();
  b.FillPastTheSocket(2000);
  const int64_t before = memory.Used();
  const size_t holding = b.connection->Holding();
  const Bytes reply = Packet(1, 8);
  for (int i = 0; i < 2000; ++i) b.connection->WriteBuffer(reply.data(), reply.size());
  const auto grown = static_cast<int64_t>(b.connection->Holding() - holding);
  EXPECT_GT(grown, 16000);
  EXPECT_GE(memory.Used() - before, grown - (4 << 10));
}
