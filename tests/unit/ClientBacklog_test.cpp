// A connection's backlog and its sender: writes that never wait, and go out
// whole and in order as the peer reads; a backlog past its bound, or one its
// peer takes nothing from, ends the connection and hands back what it held;
// the orderly close that sends what waits first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Clock.h"
#include "platform/IdBacklogSender.h"
#include "platform/IdTCPConnection.h"
#include "support/ServerProcess.h"
#include "support/TestClient.h"

using namespace testing_support;
using plat::TIdTCPConnection;

namespace {

// A packet of n bytes: its number, then bytes that tell it apart.
Bytes Packet(uint32_t number, size_t n) {
  Bytes p(n, static_cast<uint8_t>(number * 7 + 1));
  for (size_t i = 0; i < 4 && i < n; ++i) p[i] = static_cast<uint8_t>(number >> (8 * i));
  return p;
}

// A connection with a backlog on the accepted side of a loopback pair, its
// peer, and what its sender and its lost packets reported.
struct Backlogged {
  explicit Backlogged(int64_t stallMs = 60000) : sender(stallMs) {
    peer = TestClient(listener.Port());
    accepted = listener.Accept();
    connection = std::make_shared<TIdTCPConnection>(::dup(accepted.Fd()));
    connection->UseBacklog(&sender, connection, nullptr);
    sender.OnCut = [this](TIdTCPConnection&, TIdTCPConnection::TCut why, size_t waiting) {
      std::lock_guard<std::mutex> g(lock);
      cuts.emplace_back(why, waiting);
    };
  }
  ~Backlogged() { sender.Stop(); }

  // Writes packet number n, noting it should it be lost.
  uint64_t Write(const Bytes& packet) {
    auto makeLost = [&] {
      return TIdTCPConnection::TLost([this](const uint8_t* p, size_t size) {
        std::lock_guard<std::mutex> g(lock);
        lost.emplace_back(p, p + size);
      });
    };
    return connection->WriteBuffer(packet.data(), packet.size(), makeLost);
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
  std::vector<Bytes> Lost() {
    std::lock_guard<std::mutex> g(lock);
    return lost;
  }
  std::vector<std::pair<TIdTCPConnection::TCut, size_t>> Cuts() {
    std::lock_guard<std::mutex> g(lock);
    return cuts;
  }

  plat::TIdBacklogSender sender;
  TestListener listener;
  TestClient peer, accepted;
  std::shared_ptr<TIdTCPConnection> connection;
  std::mutex lock;
  std::vector<Bytes> lost;
  std::vector<std::pair<TIdTCPConnection::TCut, size_t>> cuts;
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_GT(b.connection->BacklogBytes(), 0u);
  TestClient reader = std::move(b.peer);
  for (const Bytes& p : written) {
    auto got = reader.Read(p.size(), std::chrono::seconds(20));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, p);
  }
  EXPECT_TRUE(WaitUntil([&] { return b.connection->BacklogBytes() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return b.sender.Holding() == 0; }));
  EXPECT_TRUE(b.Lost().empty());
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
// connection: the packets that waited come back once each, whole (the one
// under way too), and the cut is reported with the bytes that waited.
TEST(ClientBacklog, BacklogPastItsBoundEndsTheConnection) {
  Backlogged b;
  std::vector<Bytes> written = b.FillPastTheSocket(1 << 20);
  for (uint32_t n = static_cast<uint32_t>(written.size());; ++n) {
    Bytes p = Packet(n, 1 << 20);
    try {
      b.Write(p);
    } catch (const plat::EIdBacklogFull&) {
      break;
    }
    written.push_back(p);
    ASSERT_LT(n, 100u) << "no bound";
  }
  EXPECT_FALSE(b.connection->Connected());
  ASSERT_EQ(b.Cuts().size(), 1u);
  EXPECT_EQ(b.Cuts()[0].first, TIdTCPConnection::TCut::Full);
  const size_t waiting = b.Cuts()[0].second;
  EXPECT_GT(waiting, TIdTCPConnection::kBacklogLimit - (2u << 20));
  EXPECT_LE(waiting, TIdTCPConnection::kBacklogLimit);
  // What was lost is the tail of what was written, in order.
  const std::vector<Bytes> lost = b.Lost();
  ASSERT_FALSE(lost.empty());
  ASSERT_LE(lost.size(), written.size());
  EXPECT_EQ(lost, std::vector<Bytes>(written.end() - static_cast<ptrdiff_t>(lost.size()),
                                     written.end()));
  EXPECT_TRUE(b.peer.WaitClosed(std::chrono::seconds(5)));
  EXPECT_THROW(b.Write(Packet(0, 8)), plat::EIdNotConnected);
}

// A backlog that takes no byte for the stall time ends its connection; one
// whose peer takes bytes, however few, or whose waiting packet someone else
// watches, is left alone.
TEST(ClientBacklog, StalledBacklogEndsItsConnectionUnlessItMovesOrIsWatched) {
  plat::ScopedManualClock clock(1000000);
  constexpr int64_t kStall = 1000;
  Backlogged b(kStall);
  std::vector<Bytes> written = b.FillPastTheSocket(1 << 20);
  uint64_t last = 0;
  for (uint32_t n = 500; n < 524; ++n) {  // far more than the reads below take
    written.push_back(Packet(n, 1 << 20));
    last = b.Write(written.back());
  }
  auto sleeping = [&] { return clock->WaitForWaiters(1); };

  // Watched: its watcher's business.
  b.connection->Watch(last);
  ASSERT_TRUE(sleeping());
  clock->Advance(3 * kStall);
  EXPECT_TRUE(b.connection->Connected());
  b.connection->Unwatch(last);

  // The peer reads some twice in each stall time: it is reading. (Its side
  // makes room known in steps of a good part of its buffer.)
  for (int i = 0; i < 6; ++i) {
    const uint64_t taken = b.connection->Delivered();
    ASSERT_TRUE(b.peer.Read(1 << 20).has_value());
    ASSERT_TRUE(WaitUntil([&] { return b.connection->Delivered() > taken; }));
    ASSERT_TRUE(sleeping()) << i;
    clock->Advance(kStall / 2);
    EXPECT_TRUE(b.connection->Connected()) << i;
  }
  // Then nothing (once the peer's side has taken what its buffer holds): cut.
  for (int i = 0; i < 5 && b.connection->Connected(); ++i) {
    ASSERT_TRUE(sleeping());
    clock->Advance(kStall);
    WaitUntil([&] { return !b.connection->Connected(); }, std::chrono::milliseconds(200));
  }
  ASSERT_FALSE(b.connection->Connected());
  ASSERT_TRUE(WaitUntil([&] { return b.Cuts().size() == 1; }));
  EXPECT_EQ(b.Cuts()[0].first, TIdTCPConnection::TCut::Stalled);
  EXPECT_FALSE(b.Lost().empty());
  EXPECT_EQ(b.Lost().back(), written.back());
  EXPECT_TRUE(WaitUntil([&] { return b.sender.Holding() == 0; }));
}

// The orderly close ends reading at once and sends what waits before it
// shuts the socket; the close at once drops it, handing it back.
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
    EXPECT_TRUE(b.Lost().empty());
  }
  {
    Backlogged b;
    b.FillPastTheSocket(256 << 10);
    b.connection->DisconnectSocket();
    EXPECT_FALSE(b.Lost().empty());
    EXPECT_TRUE(b.Cuts().empty());  // a close, not a cut for the backlog
    EXPECT_TRUE(b.peer.WaitClosed(std::chrono::seconds(5)));
  }
}
