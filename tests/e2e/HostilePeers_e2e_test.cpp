// Peers that misbehave never cost anyone else: forged log lines, clients that
// do not read, a flooding gateway, a full descriptor table.
#include <gtest/gtest.h>

#include <string>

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
