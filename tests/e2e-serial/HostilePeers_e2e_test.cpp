// Peers that misbehave never cost anyone else: forged log lines, clients that
// do not read, a flooding gateway, a full descriptor table.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/Text.h"
#include "server/Msg_SvrConst.h"
#include "support/RelayServer.h"

using namespace testing_support;

namespace {

constexpr auto kWait = std::chrono::seconds(5);

}  // namespace

// A login name with a line break would otherwise write a whole stamped line
// of the client's choosing into the system log.
TEST(HostilePeersE2E, LoginNameCannotForgeALogLine) {
  RelayServer relay;
  const std::string forged = "x\r\n2026-01-01 00:00:00:000 o Error : FORGED";
  TestClient client = relay.Login("mallory", forged);
  ASSERT_TRUE(relay.WaitForLog("|mallory|x\\r\\n2026-01-01 00:00:00:000 o Error : FORGED|", kWait));
  const std::string log = relay.Log();
  EXPECT_EQ(log.find("\n2026-01-01 00:00:00:000"), std::string::npos);
  EXPECT_EQ(log.find("FORGED\r"), std::string::npos) << "the forged text must end inside its line";
}

// Past the descriptor limit a new client is refused at once (its connection
// closed), not left waiting in the backlog; once descriptors free up, the
// server takes clients again.
TEST(HostilePeersE2E, ConnectionsPastTheDescriptorLimitAreClosed) {
  RelayServer relay;
  rlimit low{48, 48};
  ASSERT_EQ(::prlimit(relay.Process().Pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<TestClient> clients;
  int refused = 0;
  for (int i = 0; i < 60 && refused == 0; ++i) {
    TestClient c(relay.ListenPort());
    c.Send(HeaderPacket(1060));  // ping
    if (c.Read(8, kWait))
      clients.push_back(std::move(c));
    else if (c.WaitClosed(kWait))
      ++refused;
    else
      FAIL() << "connection " << i << " neither served nor closed";
  }
  ASSERT_EQ(refused, 1);
  EXPECT_TRUE(relay.WaitForLog("o Error : Client Accept Fail (Too many open files)", kWait));
  clients.resize(clients.size() - 8);
  ASSERT_TRUE(WaitUntil([&] {
    try {
      TestClient again = relay.Login("back");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }, std::chrono::seconds(10)));
  EXPECT_EQ(relay.CountInLog("o Error : Client Accept Fail"), 1u);
}

namespace {

// One user-data broadcast of the largest size the dispatcher sends on.
TBytes UserData(uint8_t mark) {
  TBytes p = NewPacket(DB_GET_USERDATA, 1200);
  p[8] = mark;
  return p;
}

// Logged-in clients that never read a byte.
std::vector<TestClient> Silent(RelayServer& relay, int n) {
  std::vector<TestClient> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(relay.Login("mute" + std::to_string(i)));
    clients.back().ShrinkReceiveBuffer();
  }
  return clients;
}

}  // namespace

// Clients that never read hold up nobody: while what is written to them
// waits in their backlogs for the watchdog, a new client connects, logs in
// and is answered at once, and a client that reads gets every broadcast.
TEST(HostilePeersE2E, ClientsThatDoNotReadHoldUpNobody) {
  RelayServer relay;
  std::vector<TestClient> mute = Silent(relay, 4);
  TestClient reader = relay.Login("reader");
  constexpr int kBroadcasts = 4000;  // 4.8 MB: far more than the silent ones' buffers
  std::atomic<int> received{0};
  std::thread reading([&] {
    while (received.load() < kBroadcasts) {
      auto p = reader.ReadPacket(std::chrono::seconds(30));
      if (!p) return;
      if (U32At(*p, 0) == DB_GET_USERDATA) ++received;
    }
  });
  for (int i = 0; i < kBroadcasts; ++i) ASSERT_TRUE(relay.Gateway().Send(0, UserData(i & 0xFF)));

  // While writes to the silent clients are stuck, others are served at once.
  ASSERT_TRUE(relay.WaitForLog("Find Lock Suspect Peer Connection", std::chrono::seconds(10)));
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    TestClient newcomer = relay.Login("new" + std::to_string(i));
    ASSERT_TRUE(newcomer.Send(HeaderPacket(MSG_PING)));
    auto pong = newcomer.Read(8, std::chrono::seconds(1));
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(U32At(*pong, 0), MSG_PINGREPLY);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  reading.join();
  EXPECT_EQ(received.load(), kBroadcasts);
  EXPECT_TRUE(relay.WaitForLog("Find Lock Criminal Peer Connection", std::chrono::seconds(15)));
}

// The close never waits behind a write to a client: with many clients that
// never read and writes to them stuck, SIGTERM ends the program within a few
// seconds, cleanly.
TEST(HostilePeersE2E, CloseDoesNotWaitForClientsThatDoNotRead) {
  RelayServer relay;
  std::vector<TestClient> mute = Silent(relay, 20);
  for (int i = 0; i < 8000; ++i) ASSERT_TRUE(relay.Gateway().Send(0, UserData(1)));
  ASSERT_TRUE(relay.WaitForLog("Find Lock Suspect Peer Connection", std::chrono::seconds(10)));
  auto start = std::chrono::steady_clock::now();
  ::kill(relay.Process().Pid(), SIGTERM);
  int status = -1;
  ASSERT_TRUE(relay.Process().WaitExit(std::chrono::seconds(10), &status));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
