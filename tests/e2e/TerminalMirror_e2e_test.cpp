// The real program with its standard output on a pipe that nobody reads:
// the main thread goes on, the log file loses nothing, the mirror says what
// it dropped once it is read again, and the program still ends cleanly.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/Msg_SvrConst.h"
#include "support/RelayServer.h"
#include "tools/msgclient/ClientPackets.h"

using namespace testing_support;

namespace {

// Messages from user1 to ten absent users: three long log lines each. Every
// acknowledgement is read, so the messages have been handled on return.
void SendMessages(TestClient& client, int count) {
  std::vector<std::string> to;
  for (int i = 0; i < 10; ++i) to.push_back("absent-recipient-" + std::to_string(i));
  const TBytes one = msgclient::MessagePacket("user1", "hello", to);
  TBytes all;
  for (int i = 0; i < count; ++i) all.insert(all.end(), one.begin(), one.end());
  ASSERT_TRUE(client.Send(all));
  for (int i = 0; i < count; ++i) {
    auto ack = client.Read(8, std::chrono::seconds(30));
    ASSERT_TRUE(ack.has_value()) << i;
    ASSERT_EQ(U32At(*ack, 0), MSG_ACK);
  }
}

}  // namespace

TEST(TerminalMirrorE2E, StandardOutputThatNobodyReadsNeverStopsTheServer) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  RelayOptions options;
  options.StdoutFd = out[1];
  RelayServer relay(options);
  ::close(out[1]);

  // About 2 MB of log lines, far more than the pipe and the mirror's backlog
  // hold.
  TestClient client = relay.Login("user1");
  constexpr int kMessages = 4000;
  SendMessages(client, kMessages);
  ASSERT_TRUE(WaitUntil([&] { return relay.CountInLog(",  SRC SIZE[") == kMessages; }));

  // The main thread still answers the host at once.
  auto reply = SendWithin(relay.Process().Pid(), plat::WM_USER + 99, std::chrono::seconds(2));
  EXPECT_TRUE(reply.has_value());

  // Read again, the mirror flows and tells how many lines it dropped.
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string mirrored;
  auto drain = [&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) mirrored.append(buf, static_cast<size_t>(n));
  };
  EXPECT_TRUE(WaitUntil([&] {
    drain();
    if (mirrored.find("log lines dropped from the terminal") != std::string::npos) return true;
    SendMessages(client, 1);  // lines behind the count
    return false;
  }));

  // With the pipe full and unread again, the program still ends at once.
  SendMessages(client, kMessages);
  ASSERT_TRUE(WaitUntil([&] { return relay.CountInLog(",  SRC SIZE[") >= 2 * kMessages; }));
  ::kill(relay.Process().Pid(), SIGTERM);
  int status = -1;
  EXPECT_TRUE(relay.Process().WaitExit(std::chrono::seconds(10), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(out[0]);
}
