// Peers that misbehave never cost anyone else: forged log lines, clients that
// do not read, a flooding gateway, a full descriptor table.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "platform/Text.h"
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
  clients.resize(clients.size() - 4);
  ASSERT_TRUE(WaitUntil([&] {
    try {
      TestClient again = relay.Login("back");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }, kWait));
  EXPECT_EQ(relay.CountInLog("o Error : Client Accept Fail"), 1u);
}
