// Start-up of the real program: the command line, the host notice, the
// system log beside the program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "server/Msg_SvrConst.h"
#include "support/ServerProcess.h"
#include "support/TestClient.h"
#include "support/TestHost.h"

using namespace testing_support;

TEST(StartupE2E, SevenCommasEndsAtOnceWithoutLogFolder) {
  ServerProcess server;
  server.Start("S01,3,127.0.0.1,,12571,4242,127.0.0.1,6011");
  int status = -1;
  ASSERT_TRUE(server.WaitExit(std::chrono::seconds(10), &status));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_FALSE(std::filesystem::exists(server.Folder() + "Log"));
}

TEST(StartupE2E, EightCommasNotifiesHostAndLogsUnreachableGateway) {
  ServerProcess server;
  TestHost host;
  int gatewayPort = FreePort();  // nobody listens there
  server.Start("x,S01,3,127.0.0.1,,12571," + std::to_string(host.Handle()) + ",127.0.0.1," +
               std::to_string(gatewayPort));

  auto created = host.WaitFor(WM_SVR_CREATED);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->WParam, 3);
  EXPECT_EQ(created->LParam, server.Pid());

  ASSERT_TRUE(server.WaitForLog("GateWayConnect Except "));
  auto files = server.SystemLogFiles();
  ASSERT_EQ(files.size(), 1u);
  // Log/System/YYYYMM/S01_3_YYYYMMDD_HHNNSS.Log
  std::string name = files[0].substr(files[0].rfind('/') + 1);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(S01_3_\d{8}_\d{6}\.Log)"))) << name;
  std::string month = files[0].substr(0, files[0].rfind('/'));
  EXPECT_EQ(month.substr(month.rfind('/') + 1), name.substr(6, 6));
  EXPECT_TRUE(std::regex_search(
      server.SystemLog(),
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} GateWayConnect Except \r\n)")));

  // The log view is mirrored to standard output, and the program runs on.
  EXPECT_TRUE(WaitUntil([&] { return server.Stdout().find("GateWayConnect Except") != std::string::npos; }));
  EXPECT_TRUE(server.Running());
  server.Stop();
  EXPECT_EQ(server.SystemLog().find("GateWayConnect Except "),
            server.SystemLog().rfind("GateWayConnect Except "));
}

// A window folder that others may write to is refused: the program says so
// and ends with a failure status instead of running on without a window.
TEST(StartupE2E, RefusedWindowFolderEndsWithFailureStatus) {
  ServerProcess server;
  std::string open = server.Folder() + "open-windows";
  std::filesystem::create_directory(open);
  std::filesystem::permissions(open, std::filesystem::perms::all);
  ::setenv("QUILLET_WINDOWS", open.c_str(), 1);
  server.Start("x,S01,3,127.0.0.1,,12571,0,127.0.0.1," + std::to_string(FreePort()));
  int status = -1;
  ASSERT_TRUE(server.WaitExit(std::chrono::seconds(10), &status));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(server.Stderr().find("refused"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(server.Folder() + "Log"));
}

// A start-up that fails before the event settings are read (a sequence
// number that is not a number, an empty host window): the program runs on
// without its window, and neither secret is left in its environment or shown.
TEST(StartupE2E, SecretsLeaveTheEnvironmentWhenStartUpFailsEarly) {
  const std::string password = "Pw-early-7Qx2Lm9Z";
  const std::string passPhrase = "kzrwqvbn5t";
  struct Case {
    const char* Name;
    std::string Seq, HostWindow;
  };
  for (const Case& c : {Case{"sequence", "3a", "0"}, Case{"host window", "3", ""}}) {
    SCOPED_TRACE(c.Name);
    ServerProcess server;
    server.SetEnv("QUILLET_DB_PASSWORD", password);
    server.SetEnv("QUILLET_EVENT_PASSPHRASE", passPhrase);
    server.Start("x,S01," + c.Seq + ",127.0.0.1,," + std::to_string(FreePort()) + "," +
                 c.HostWindow + ",127.0.0.1," + std::to_string(FreePort()));
    // The error box of the failed step.
    ASSERT_TRUE(WaitUntil([&] { return !server.Stderr().empty(); }));
    ASSERT_TRUE(server.Running());
    const std::string env = ReadFile("/proc/" + std::to_string(server.Pid()) + "/environ");
    EXPECT_NE(env.find("QUILLET_WINDOWS="), std::string::npos);  // it was read
    server.Stop();
    for (const std::string& secret : {password, passPhrase}) {
      EXPECT_EQ(env.find(secret), std::string::npos);
      EXPECT_EQ(server.Stderr().find(secret), std::string::npos);
      EXPECT_EQ(server.Stdout().find(secret), std::string::npos);
    }
  }
}
