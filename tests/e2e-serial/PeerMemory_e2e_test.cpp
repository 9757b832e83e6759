// Memory that peers can make the real program hold: what a client or the
// gateway announces costs nothing before it is sent, the bytes queued for a
// gateway that does not read are bounded, without losing a packet, and what
// waits for clients costs what it is, a packet for many once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/IdBacklogSender.h"
#include "server/Msg_SvrConst.h"
#include "server/RecipientPacket.h"
#include "support/Recipients.h"
#include "support/RelayServer.h"
#include "support/ScriptedGateway.h"
#include "tools/msgclient/ClientPackets.h"

using namespace testing_support;

namespace {

// True when the process's resident memory grows by more than limitKb over
// before within the time given; grown says by how much at the last look.
bool GrowsPast(pid_t pid, long before, long limitKb, std::chrono::milliseconds within,
               long& grown) {
  return WaitUntil(
      [&] {
        grown = ResidentKb(pid) - before;
        return grown > limitKb;
      },
      within);
}

// Local port, remote port and the send and receive queues of every TCP
// socket of this host (127.0.0.1 only in tests).
struct TSocketRow {
  int Local = 0, Remote = 0;
  unsigned long TxQueue = 0, RxQueue = 0;
};
std::vector<TSocketRow> TcpSockets() {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  std::vector<TSocketRow> rows;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string slot, local, remote, state, queues;
    s >> slot >> local >> remote >> state >> queues;
    if (state != "01") continue;  // established only
    TSocketRow r;
    r.Local = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    r.Remote = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    r.TxQueue = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    r.RxQueue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    rows.push_back(r);
  }
  return rows;
}

// True once every byte the clients sent on connections to port has been
// taken by the program (acknowledged, and no longer waiting in its socket).
bool AllTaken(int port, size_t connections) {
  size_t server = 0, client = 0;
  for (const TSocketRow& r : TcpSockets()) {
    if (r.Local == port) {
      if (r.RxQueue != 0) return false;
      ++server;
    } else if (r.Remote == port) {
      if (r.TxQueue != 0) return false;
      ++client;
    }
  }
  return server >= connections && client >= connections;
}

}  // namespace

TEST(PeerMemoryE2E, AnnouncedSizesCostNothingUntilTheirBytesArrive) {
  RelayServer relay;
  const pid_t pid = relay.Process().Pid();
  const long before = ResidentKb(pid);
  ASSERT_GT(before, 0);

  // Headers only, each announcing the largest packet taken; no login.
  constexpr size_t kConnections = 40;
  std::vector<TestClient> idle;
  for (size_t i = 0; i < kConnections; ++i) {
    idle.emplace_back(relay.ListenPort());
    ASSERT_TRUE(idle.back().Send(HeaderPacket(MSG_WRITEDATA_1012, 16u << 20)));
  }
  ASSERT_TRUE(WaitUntil([&] { return AllTaken(relay.ListenPort(), kConnections); }));
  // Each connection now waits for its body. 40 x 16 MiB would be 640 MiB.
  long grown = 0;
  EXPECT_FALSE(GrowsPast(pid, before, 64 * 1024, std::chrono::seconds(2), grown))
      << "grew by " << grown << " KiB";

  // The bytes that do come are read and relayed as ever.
  TestClient sender = relay.Login("big1");
  TBytes message = msgclient::MessagePacket("big1", std::string(3u << 20, 'x'), {"someone"});
  ASSERT_TRUE(sender.Send(message));
  auto ack = sender.Read(8, std::chrono::seconds(10));
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(U32At(*ack, 0), MSG_ACK);
  auto relayed = relay.Gateway().WaitForPacket(0, MSG_WRITEDATA, std::chrono::seconds(10));
  ASSERT_TRUE(relayed.has_value());
  message[0] = static_cast<uint8_t>(MSG_WRITEDATA & 0xFF);  // 1012 goes on as 1011
  EXPECT_TRUE(*relayed == message);

  // The same for the gateway's link: a header announcing the largest packet.
  const long linkBefore = ResidentKb(pid);
  ASSERT_TRUE(relay.Gateway().Send(0, HeaderPacket(MSG_WRITEDATA, 16u << 20)));
  EXPECT_FALSE(GrowsPast(pid, linkBefore, 8 * 1024, std::chrono::seconds(1), grown))
      << "grew by " << grown << " KiB";
}

// A body that has partly arrived costs what arrived, a chunk at most more,
// however large its Size; once whole it costs its size. When the connections
// end, the memory goes back, so that round after round of such clients costs
// no more than the first.
TEST(PeerMemoryE2E, PartlySentBodiesCostWhatArrivedAndGoBack) {
  RelayServer relay;
  const pid_t pid = relay.Process().Pid();
  const long start = ResidentKb(pid);
  ASSERT_GT(start, 0);

  // 100 connections, each half of a 16 MiB message: 800 MiB that arrive.
  constexpr size_t kConnections = 100;
  constexpr long kSentKb = 8 * 1024;
  constexpr long kChunkKb = 64;
  // Besides the bytes: each connection's thread (the stack pages it touched,
  // its input buffer, its record) takes some KiB, and the program's own
  // buffers (log, queues) some MiB; generous, and still far below the 2x of
  // buffers that double.
  constexpr long kBound = kConnections * (kSentKb + kChunkKb + 64) + 16 * 1024;
  // After the connections end: 4 MiB of chunks kept for the next large
  // packets, the ended threads' stacks that the thread library keeps for the
  // next ones, and what the allocator keeps at the tops of its arenas.
  constexpr long kBackWithinKb = 24 * 1024;
  // A message of almost 16 MiB, sent up to its first 8 MiB of body.
  const TBytes message =
      msgclient::MessagePacket("big", std::string((16u << 20) - 4096, 'x'), {"someone"});
  const size_t split = TPacketHeader::SizeOf + kSentKb * 1024;
  const Bytes first(message.begin(), message.begin() + split);
  const Bytes rest(message.begin() + split, message.end());

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<TestClient> clients;
    for (size_t i = 0; i < kConnections; ++i) {
      clients.emplace_back(relay.ListenPort());
      ASSERT_TRUE(clients.back().Send(first));
    }
    ASSERT_TRUE(WaitUntil([&] { return AllTaken(relay.ListenPort(), kConnections); }));
    const long grown = ResidentKb(pid) - start;
    std::printf("round %d: %ld KiB for %ld KiB sent\n", round, grown,
                static_cast<long>(kConnections) * kSentKb);
    if (!kFreedMemoryLingers) {
      EXPECT_LE(grown, kBound);
    }

    // A fifth of them complete their packets (not logged in, so they go
    // nowhere but are acknowledged); their memory goes back as well.
    for (size_t i = 0; i < kConnections / 5; ++i) {
      ASSERT_TRUE(clients[i].Send(rest));
      auto ack = clients[i].Read(8, std::chrono::seconds(10));
      ASSERT_TRUE(ack.has_value()) << i;
      EXPECT_EQ(U32At(*ack, 0), MSG_ACK);
    }
    clients.clear();
    if (kFreedMemoryLingers) continue;
    long left = 0;
    const bool back = WaitUntil([&] {
      left = ResidentKb(pid) - start;
      return left <= kBackWithinKb;
    });
    std::printf("round %d: %ld KiB left after the connections ended\n", round, left);
    EXPECT_TRUE(back) << left << " KiB still held";
  }
}

TEST(PeerMemoryE2E, GatewayThatStopsReadingHoldsBackClientsWithoutLoss) {
  // The gateway's side is played here: it registers the server, starts its
  // listener and then reads nothing.
  ServerProcess server;
  TestHost host;
  TestListener gateway;
  const int listenPort = FreePort();
  server.Start("x,S01,3,127.0.0.1,," + std::to_string(listenPort) + "," +
               std::to_string(host.Handle()) + ",127.0.0.1," + std::to_string(gateway.Port()));
  TestClient link = gateway.Accept(std::chrono::seconds(10));
  ASSERT_TRUE(link.Read(TServerRegisterPacket::SizeOf).has_value());
  ASSERT_TRUE(link.Send(HeaderPacket(ADMIN_SERVER_START, 8)));
  ASSERT_TRUE(host.WaitFor(WM_SVR_STARTED).has_value());

  TestClient client(listenPort);
  ASSERT_TRUE(client.Send(msgclient::LoginPacket("user1", "One")));
  ASSERT_TRUE(client.Read(TLoginResultPacket::SizeOf).has_value());
  const long before = ResidentKb(server.Pid());

  // 40 messages of 8 MiB, each marked by its first text byte.
  constexpr int kMessages = 40;
  std::thread sending([&] {
    std::string text(8u << 20, '.');
    for (int i = 0; i < kMessages; ++i) {
      text[0] = static_cast<char>('A' + i);
      if (!client.Send(msgclient::MessagePacket("user1", text, {"user2"}))) return;
    }
  });
  int acks = 0;
  while (acks < kMessages && client.Read(8, std::chrono::seconds(3))) ++acks;
  const long grown = ResidentKb(server.Pid()) - before;
  // The client is held back: its acknowledgements stop once the queue is full.
  EXPECT_LT(acks, kMessages);
  if (!kFreedMemoryLingers) {
    EXPECT_LT(grown, 200 * 1024) << "grew by " << grown << " KiB";
  }

  // The gateway reads again: every message goes out, in order, and every
  // acknowledgement follows.
  std::vector<char> marks;
  std::thread reading([&] {
    while (marks.size() < static_cast<size_t>(kMessages)) {
      auto packet = link.ReadPacket(std::chrono::seconds(20));
      if (!packet) return;
      if (U32At(*packet, 0) != MSG_WRITEDATA) continue;
      auto m = msgclient::ReadMessage(*packet);
      marks.push_back(m && !m->Text.empty() ? m->Text[0] : '?');
    }
  });
  while (acks < kMessages && client.Read(8, std::chrono::seconds(20))) ++acks;
  reading.join();
  sending.join();
  EXPECT_EQ(acks, kMessages);
  ASSERT_EQ(marks.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(marks[static_cast<size_t>(i)], 'A' + i) << i;
}

// A gateway that sends far faster than a client here takes its messages:
// what waits for that client is bounded by its backlog, and once the backlog
// would pass its bound the client is cut, with one line; the server's memory
// stays bounded, nobody else waits behind it, and every message the client
// did get came whole and in order.
TEST(PeerMemoryE2E, FloodingGatewayCostsOneClientAtMostItsBacklogBound) {
  RelayServer relay;
  TestClient slow = relay.Login("slow");
  TestClient other = relay.Login("other");
  ASSERT_TRUE(WaitUntil([&] { return relay.Gateway().SessionOf("other").has_value(); }));
  const pid_t pid = relay.Process().Pid();
  const long before = ResidentKb(pid);

  // 80 MB of 1,000-byte messages for the slow client, each numbered, handed
  // to the gateway's link in one go; then one for the other client.
  relay.Gateway().SetMaxBacklog(size_t{256} << 20);
  auto message = [](const std::string& to, uint32_t n) {
    TBytes m = msgclient::RecipientPacket(MSG_WRITEDATA, layouts::WriteData,
                                          {std::string(1000 - 452 - 8, 'm'), "", ""}, to + "|");
    rec::PutU32(m.data(), 452, n);  // the number, where the text begins
    return m;
  };
  constexpr uint32_t kFlood = 80000;
  TBytes flood;
  for (uint32_t n = 0; n < kFlood; ++n) {
    TBytes m = message("slow", n);
    flood.insert(flood.end(), m.begin(), m.end());
    if (flood.size() >= (8u << 20) || n + 1 == kFlood) {
      ASSERT_TRUE(relay.Gateway().Send(0, flood));
      flood.clear();
    }
  }
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(relay.Gateway().Send(0, message("other", 1)));
  auto toOther = other.ReadPacket(std::chrono::seconds(10));
  ASSERT_TRUE(toOther.has_value());
  EXPECT_EQ(*toOther, message("other", 1));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));

  // The slow client reads 1 MB every 100 ms until it is cut.
  long peak = 0;
  uint32_t next = 0;
  for (int i = 0; i < 100; ++i) {
    bool closed = false;
    for (int k = 0; k < 1000; ++k) {
      auto p = slow.ReadPacket(std::chrono::seconds(5));
      if (!p) {
        closed = true;
        break;
      }
      ASSERT_EQ(*p, message("slow", next)) << "message " << next;
      ++next;
    }
    peak = std::max(peak, ResidentKb(pid) - before);
    if (closed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Cut once the flood passed its bound, long before it read it all; what
  // its side had taken by then it has whole.
  EXPECT_GT(next, 0u);
  EXPECT_LT(next, kFlood);
  EXPECT_TRUE(relay.WaitForLog("o Work : Send Backlog Full, Connection Close : UserID=slow"));
  if (!kFreedMemoryLingers) {
    EXPECT_LT(peak, 200 * 1024) << "grew by " << peak << " KiB";
  }
}

// A client that never reads and keeps asking for replies (no login needed)
// costs what its replies come to, small as each is, up to its backlog's
// bound; then it is cut, and the memory goes back.
TEST(PeerMemoryE2E, ClientThatPingsAndNeverReadsCostsItsRepliesOnce) {
  RelayServer relay;
  const pid_t pid = relay.Process().Pid();
  const long before = ResidentKb(pid);
  TestClient mute(relay.ListenPort(), /*receiveBuffer=*/4096);
  Bytes pings;
  for (int i = 0; i < 8192; ++i) {
    const Bytes ping = HeaderPacket(MSG_PING, 8);
    pings.insert(pings.end(), ping.begin(), ping.end());
  }
  long peak = 0;
  // 40 MB of pings at most: more replies than the bound lets wait.
  for (int round = 0; round < 640 && mute.Send(pings); ++round)
    if (round % 16 == 0) peak = std::max(peak, ResidentKb(pid) - before);
  EXPECT_TRUE(relay.WaitForLog("o Work : Send Backlog Full, Connection Close : UserID=,"));
  if (kFreedMemoryLingers) return;
  // 32 MiB of replies, held once, and a few blocks besides.
  EXPECT_LT(peak, 48 * 1024) << "grew by " << peak << " KiB";
  long left = 0;
  EXPECT_TRUE(WaitUntil([&] {
    left = ResidentKb(pid) - before;
    return left < 12 * 1024;
  }, std::chrono::seconds(5))) << left << " KiB still held";
}

// One large chat for many clients that do not read is held once, however
// many backlogs it waits in; when they are cut, what they never had goes
// back to the gateway once per chat, naming all of them, without a copy per
// client even while the gateway does not read; once it reads again it has
// them, and the memory goes back.
TEST(PeerMemoryE2E, ChatForManyNonReadersIsHeldOnceAndGoesBackOnce) {
  ScriptedGateway gw;  // which does not read until told below
  const pid_t pid = gw.Process().Pid();
  TestClient sender = gw.Login("sender");
  constexpr int kMute = 16;
  std::vector<TestClient> mute;
  std::string list;
  for (int i = 0; i < kMute; ++i) {
    const std::string id = "mute" + std::to_string(100 + i);
    mute.push_back(gw.Login(id));
    mute.back().ShrinkReceiveBuffer();
    list += id + "|";
  }
  const long before = ResidentKb(pid);
  std::vector<TBytes> chats;
  for (char mark : {'a', 'b'}) {
    chats.push_back(msgclient::RecipientPacket(CHAT_DATA, layouts::Chat,
                                               {"room", std::string(15u << 20, mark)}, list));
    ASSERT_TRUE(sender.Send(chats.back()));
  }
  // The sender goes on at once; the chats wait once.
  ASSERT_TRUE(sender.Send(HeaderPacket(MSG_PING, 8)));
  ASSERT_TRUE(sender.ReadPacket(std::chrono::seconds(10)).has_value());
  long grown = 0;
  auto growth = [&] { return grown = ResidentKb(pid) - before; };
  if (!kFreedMemoryLingers) {
    EXPECT_TRUE(WaitUntil([&] { return growth() > 20 * 1024; }));  // they did arrive
    EXPECT_LT(growth(), 30 * 1024 + 24 * 1024) << "grew by " << grown << " KiB";
  }
  // Cut for taking nothing; the gateway still reads nothing.
  for (int i = 0; i < kMute; ++i)
    EXPECT_TRUE(gw.Process().WaitForLog(
        "o Work : Send Backlog Stalled, Connection Close : UserID=mute" + std::to_string(100 + i),
        std::chrono::milliseconds(plat::TIdBacklogSender::kStallMs) + std::chrono::seconds(15)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (!kFreedMemoryLingers) {
    EXPECT_LT(growth(), 30 * 1024 + 24 * 1024) << "grew by " << grown;
  }

  // The gateway reads again: each chat back once, naming every client.
  std::map<char, std::multiset<std::string>> back;
  for (int k = 0; k < 200 && (back['a'].size() < kMute || back['b'].size() < kMute); ++k) {
    auto p = gw.Link().ReadPacket(std::chrono::seconds(20));
    ASSERT_TRUE(p.has_value());
    if (U32At(*p, 0) != CHAT_DATA) continue;
    TListPlace place;
    ASSERT_TRUE(LocateList(layouts::Chat, p->data(), p->size(), place));
    const char mark = static_cast<char>((*p)[layouts::Chat.HeadSize + 4]);
    const std::string ids = ReadList(p->data(), place);
    ASSERT_EQ(*p, RebuiltAs(chats[mark == 'a' ? 0 : 1], layouts::Chat, ids));
    for (size_t at = 0; at < ids.size();) {
      const size_t bar = ids.find('|', at);
      back[mark].insert(ids.substr(at, bar - at));
      at = bar + 1;
    }
  }
  std::multiset<std::string> all;
  for (int i = 0; i < kMute; ++i) all.insert("mute" + std::to_string(100 + i));
  EXPECT_EQ(back['a'], all);
  EXPECT_EQ(back['b'], all);
  if (kFreedMemoryLingers) return;
  EXPECT_TRUE(WaitUntil([&] { return growth() < 16 * 1024; }, std::chrono::seconds(5)))
      << grown << " KiB still held";
}
