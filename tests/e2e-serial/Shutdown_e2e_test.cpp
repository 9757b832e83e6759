// The ordered shutdown of the real program, asked for by the host's close
// request or by a signal: links closed first, the log stopped before the
// gateway threads are told to end, the program gone about 1.5 s later with
// exit status 0 and no sanitizer report; also while the host holds back an
// answer the server waits for, and after a SIGUSR1 from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/HostChannel.h"
#include "server/Msg_SvrConst.h"
#include "support/Recipients.h"
#include "support/RelayServer.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

enum class TTrigger { CloseMessage, Sigterm, Sigint };

void Trigger(TTrigger how, pid_t pid) {
  switch (how) {
    case TTrigger::CloseMessage:
      EXPECT_EQ(plat::SendMessage(pid, WM_SVR_CLOSE, 0, 0), 0);
      break;
    case TTrigger::Sigterm:
      ::kill(pid, SIGTERM);
      break;
    case TTrigger::Sigint:
      ::kill(pid, SIGINT);
      break;
  }
}

// Waits for the end; checks its status and what the sanitizers said.
std::chrono::milliseconds ExitAfter(ServerProcess& process, Clock::time_point since) {
  int status = -1;
  EXPECT_TRUE(process.WaitExit(std::chrono::seconds(10), &status));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string errors = process.Stderr();
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
  return took;
}

// 500 ms and 101 passes of 10 ms, with room for a slow (sanitizer) build.
void ExpectAboutOneAndAHalfSeconds(std::chrono::milliseconds took) {
  EXPECT_GE(took.count(), 1500);
  EXPECT_LE(took.count(), 3500);
}

// A host's answer held back until the test lets it go (at most 30 s).
class HeldAnswer {
 public:
  int64_t Wait() {
    std::unique_lock<std::mutex> g(FLock);
    FReleased.wait_for(g, std::chrono::seconds(30), [&] { return FOpen; });
    return 1;
  }
  void Release() {
    std::lock_guard<std::mutex> g(FLock);
    FOpen = true;
    FReleased.notify_all();
  }

 private:
  std::mutex FLock;
  std::condition_variable FReleased;
  bool FOpen = false;
};

// Whether sig waits, sent to the process and not yet taken by any thread.
bool Pending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (sig - 1)) & 1;
  }
  return false;
}

// Whether the process's main thread sleeps (waits in a system call).
bool MainThreadSleeps(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the command name, which is in parentheses.
  const size_t name = line.rfind(')');
  return name != std::string::npos && line.size() > name + 2 && line[name + 2] == 'S';
}

}  // namespace

TEST(ShutdownE2E, CloseWithClientsAndGatewayLinkRunsTheStepsInOrder) {
  for (TTrigger how : {TTrigger::CloseMessage, TTrigger::Sigterm, TTrigger::Sigint}) {
    SCOPED_TRACE(static_cast<int>(how));
    RelayServer relay;
    std::vector<TestClient> clients;
    clients.push_back(relay.Login("user1"));
    clients.push_back(relay.Login("user2"));
    ASSERT_TRUE(relay.WaitForLog("o GateWay : GateWayStatusThread Start "));

    auto since = Clock::now();
    Trigger(how, relay.Process().Pid());
    // The gateway link and the client sockets close at once, before the
    // 500 ms wait.
    EXPECT_TRUE(relay.Gateway().WaitClosed(0, std::chrono::milliseconds(450)));
    for (TestClient& client : clients) EXPECT_TRUE(client.WaitClosed(std::chrono::milliseconds(450)));
    ExpectAboutOneAndAHalfSeconds(ExitAfter(relay.Process(), since));

    // Before the log stopped: the reader found the link closed and, told not
    // to reconnect, ended; each client's read failed. After it: nothing,
    // so the other gateway threads' end lines are not there.
    std::string log = relay.Log();
    size_t down = log.find("o GateWay : GateWayBufferThread GATEWAY_CLIENT_DISABLE ");
    size_t ended = log.find("o GateWay : GateWay Buffer Thread Destory ");
    EXPECT_NE(down, std::string::npos);
    EXPECT_NE(ended, std::string::npos);
    EXPECT_LT(down, ended);
    EXPECT_EQ(relay.CountInLog("o Work : Message Server Exception (Not Connected)"), 2u);
    for (const char* late : {"o GateWay : GateWay Process Destory ", "o GateWay : GateWay Status Destory ",
                             "o GateWay : GateWay Observer Destory ", "Reconnect", "GateWayConnect Except "})
      EXPECT_EQ(log.find(late), std::string::npos) << late;
    EXPECT_EQ(relay.Gateway().SessionCount(), 1u);
  }
}

TEST(ShutdownE2E, CloseWhenTheGatewayWasUnreachableAtStartUp) {
  ServerProcess server;
  TestHost host;
  server.Start("x,S01,3,127.0.0.1,," + std::to_string(FreePort()) + "," +
               std::to_string(host.Handle()) + ",127.0.0.1," + std::to_string(FreePort()));
  ASSERT_TRUE(server.WaitForLog("GateWayConnect Except "));
  auto since = Clock::now();
  Trigger(TTrigger::CloseMessage, server.Pid());
  ExpectAboutOneAndAHalfSeconds(ExitAfter(server, since));
  std::string log = server.SystemLog();
  EXPECT_EQ(log.find("GateWay"), log.find("GateWayConnect Except "));  // nothing else of it
}

// The host holds back its answer to the listener's notice (the gateway
// reader waits for it) or to the stop's answer (the main thread waits): a
// SIGTERM still ends the program about 1.5 s later, with status 0.
TEST(ShutdownE2E, SignalDoesNotWaitForAHostThatHoldsItsAnswerBack) {
  struct Case {
    const char* Name;
    uint32_t Msg;
    int64_t Kind;  // WM_COPYDATA's
  };
  for (const Case& c : {Case{"notice from the reader", WM_SVR_STARTED, 0},
                        Case{"answer from the main thread", plat::WM_COPYDATA, COPYDATA_STOP_RESULT}}) {
    SCOPED_TRACE(c.Name);
    RelayOptions options;
    options.AutoStart = false;
    options.WaitForListener = false;
    RelayServer relay(options);
    const pid_t pid = relay.Process().Pid();
    auto held = std::make_shared<HeldAnswer>();
    relay.Host().SetReply([held, c](const plat::TMessage& m) -> int64_t {
      const bool slow = m.Msg == c.Msg && (m.Msg != plat::WM_COPYDATA || m.LParam == c.Kind);
      return slow ? held->Wait() : 0;
    });
    // Let go before the host ends (it waits for its reply functions).
    struct Release {
      std::shared_ptr<HeldAnswer> Held;
      ~Release() { Held->Release(); }
    } release{held};

    relay.Gateway().Send(relay.Session(), HeaderPacket(ADMIN_SERVER_START));
    ASSERT_TRUE(relay.Host().WaitFor(WM_SVR_STARTED).has_value());
    std::jthread stop;  // the host's stop request waits as long as its answer
    if (c.Msg == plat::WM_COPYDATA) {
      stop = std::jthread([pid] { plat::SendCopyData(pid, 0, COPYDATA_STOP_SERVER, ""); });
      ASSERT_TRUE(relay.Host().WaitFor(plat::WM_COPYDATA).has_value());
    }

    auto since = Clock::now();
    ::kill(pid, SIGTERM);
    ExpectAboutOneAndAHalfSeconds(ExitAfter(relay.Process(), since));
  }
}

// The host's window has no room in its listen queue, so the server's first
// notice (WM_SVR_CREATED, sent at start-up from the main thread) cannot
// connect: a SIGTERM still ends the program soon, with status 0.
TEST(ShutdownE2E, SignalDoesNotWaitForAHostWithNoRoomForTheCall) {
  ServerProcess server;
  FullWindow host;
  server.Start("x,S01,3,127.0.0.1,," + std::to_string(FreePort()) + "," +
               std::to_string(host.Handle()) + ",127.0.0.1," + std::to_string(FreePort()));
  // The server's window is made just before the notice goes; from then on its
  // main thread sleeps only in the send.
  const std::string window = plat::WindowDirectory() + "/" + std::to_string(server.Pid());
  ASSERT_TRUE(WaitUntil([&] {
    return std::filesystem::exists(window) && MainThreadSleeps(server.Pid());
  }));

  auto since = Clock::now();
  ::kill(server.Pid(), SIGTERM);
  // What is left of the start and of the close, with room for a slow build.
  EXPECT_LE(ExitAfter(server, since).count(), 3500);
}

// SIGUSR1 from outside is ignored: the program runs on, and SIGTERM still
// closes it.
TEST(ShutdownE2E, SigusrFromOutsideLeavesTheCloseBySignalWorking) {
  RelayServer relay;
  const pid_t pid = relay.Process().Pid();
  ::kill(pid, SIGUSR1);
  ASSERT_TRUE(WaitUntil([&] { return !Pending(pid, SIGUSR1); }, std::chrono::seconds(5)));
  EXPECT_TRUE(relay.Process().Running());

  auto since = Clock::now();
  ::kill(pid, SIGTERM);
  ExpectAboutOneAndAHalfSeconds(ExitAfter(relay.Process(), since));
}

// Clients that read nothing, each with a large backlog: the shutdown drops
// what waits for them without building its returns for a gateway that is
// closed already, and takes no longer for them.
TEST(ShutdownE2E, CloseDropsClientBacklogsWithoutReturns) {
  RelayServer relay;
  relay.Gateway().SetMaxBacklog(size_t{512} << 20);
  std::vector<TestClient> mute;
  for (int i = 0; i < 16; ++i) {
    const std::string id = "mute" + std::to_string(100 + i);
    mute.push_back(relay.LoginKnown(id, /*receiveBuffer=*/4096));
    // Schedules: unwatched, so that the watchdog cuts nobody before the close.
    for (char mark : {'a', 'b'})
      ASSERT_TRUE(relay.Gateway().Send(
          0, Stamped(ILJUNG_WRITEDATA, layouts::Iljung, {std::string(12 << 20, mark), ""}, id + "|")));
  }
  TestClient reader = relay.LoginKnown("reader");
  ASSERT_TRUE(relay.Gateway().Send(0, NumberedMessage(9, 100, "reader|")));
  ASSERT_TRUE(reader.ReadPacket(std::chrono::seconds(10)).has_value());  // all are delivered
  const size_t received = relay.Gateway().Received(relay.Session()).size();
  const auto asked = Clock::now();
  ::kill(relay.Process().Pid(), SIGTERM);
  const auto took = ExitAfter(relay.Process(), asked);
  ExpectAboutOneAndAHalfSeconds(took);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(took.count(), 2500);  // the usual 1.5 s, nothing more for the backlogs
#endif
  EXPECT_EQ(relay.Gateway().Received(relay.Session()).size(), received);
}
