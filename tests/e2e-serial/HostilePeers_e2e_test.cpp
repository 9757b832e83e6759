// Peers that misbehave never cost anyone else: forged log lines, clients that
// do not read, a flooding gateway, a full descriptor table.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <iterator>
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

namespace {

// Clients that each get a ping answered, until the server refuses one (its
// connection closed at once); the served ones stay connected.
std::vector<TestClient> ClientsUntilRefused(RelayServer& relay, int most) {
  std::vector<TestClient> clients;
  for (int i = 0; i < most; ++i) {
    TestClient c(relay.ListenPort());
    c.Send(HeaderPacket(MSG_PING));
    if (c.Read(8, kWait))
      clients.push_back(std::move(c));
    else if (c.WaitClosed(kWait))
      return clients;
    else
      ADD_FAILURE() << "connection " << i << " neither served nor closed";
  }
  ADD_FAILURE() << "no connection refused among " << most;
  return clients;
}

// Descriptors the process has open (one that an accept has picked but not
// yet filled is not among them).
size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

void LowerDescriptorLimit(RelayServer& relay, rlim_t limit) {
  rlimit low{limit, limit};
  ASSERT_EQ(::prlimit(relay.Process().Pid(), RLIMIT_NOFILE, &low, nullptr), 0);
}

}  // namespace

// Past the descriptor limit a new client is refused at once (its connection
// closed), not left waiting in the backlog. Once descriptors are free again,
// the very next client is served, even though the server's accept began to
// wait while the table was full; a later run of refusals has its own line.
TEST(HostilePeersE2E, ConnectionsPastTheDescriptorLimitAreClosed) {
  RelayServer relay;
  const pid_t pid = relay.Process().Pid();
  LowerDescriptorLimit(relay, 48);
  std::vector<TestClient> clients = ClientsUntilRefused(relay, 60);
  ASSERT_GT(clients.size(), 8u);
  EXPECT_TRUE(relay.WaitForLog("o Error : Client Accept Fail (Too many open files)", kWait));

  // Freed only once the server has closed its side of them.
  const size_t full = OpenDescriptors(pid);
  clients.resize(clients.size() - 8);
  ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors(pid) + 8 <= full; }, kWait));
  TestClient next(relay.ListenPort());
  ASSERT_TRUE(next.Send(HeaderPacket(MSG_PING)));
  auto pong = next.Read(8, kWait);
  ASSERT_TRUE(pong.has_value()) << "the first client after the refusals was not served";
  EXPECT_EQ(U32At(*pong, 0), MSG_PINGREPLY);
  EXPECT_EQ(relay.CountInLog("o Error : Client Accept Fail"), 1u);

  std::vector<TestClient> more = ClientsUntilRefused(relay, 20);
  EXPECT_TRUE(
      WaitUntil([&] { return relay.CountInLog("o Error : Client Accept Fail") == 2; }, kWait));
}

// Clients never take the descriptors the server needs for its host: while
// they hold all they may, the host's request is answered at once, the user
// list file is written, the answer reaches the host, and the host can close
// the server.
TEST(HostilePeersE2E, HostIsAnsweredWhileClientsHoldEveryDescriptor) {
  RelayServer relay;
  LowerDescriptorLimit(relay, 64);
  std::vector<TestClient> clients = ClientsUntilRefused(relay, 80);
  ASSERT_FALSE(clients.empty());
  const pid_t pid = relay.Process().Pid();

  TBytes second(8);
  rec::PutI32(second.data(), 4, 77);
  auto reply = SendWithin(pid, plat::WM_COPYDATA, std::chrono::seconds(1), COPYDATA_USER_INFO,
                          std::string(second.begin(), second.end()));
  ASSERT_TRUE(reply.has_value()) << "the user list request went unanswered";
  auto answer = relay.Host().WaitFor(plat::WM_COPYDATA, std::chrono::seconds(1));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->LParam, COPYDATA_USER_INFO_DONE);
  const std::string list = ReadFile(relay.Process().Folder() + "UserInfo.Tmp");
  EXPECT_EQ(CountOccurrences(list, "\r\n"), clients.size());

  ASSERT_TRUE(SendWithin(pid, WM_SVR_CLOSE, std::chrono::seconds(1)).has_value());
  int status = -1;
  ASSERT_TRUE(relay.Process().WaitExit(std::chrono::seconds(10), &status));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
