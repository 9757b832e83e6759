// The window's requests and shutdown in process: the shutdown's steps and
// timing under a manual clock (with requests arriving while it runs), the
// hidden diagnostic buttons, and the ignored bounds request.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <sstream>
#include <thread>

#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/HostChannel.h"
#include "server/Msg_SvrConst.h"
#include "support/InProcessServer.h"
#include "support/ServerProcess.h"
#include "tools/gwsim/GatewaySim.h"

using namespace testing_support;

namespace {

const plat::LocalMs kT0 = plat::EncodeLocalMs(2026, 12, 15, 9, 0, 0, 0);

uint32_t OwnThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

std::string Int32s(int32_t first, int32_t second) {
  TBytes b(8);
  rec::PutI32(b.data(), 0, first);
  rec::PutI32(b.data(), 4, second);
  return std::string(b.begin(), b.end());
}

// The texts of the system-log lines (stamps cut off) that pass keep.
std::vector<std::string> LogTexts(const std::string& log,
                                  const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> texts;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 24) continue;
    std::string text = line.substr(24);
    if (keep(text)) texts.push_back(text);
  }
  return texts;
}

// Waits (real time, bounded) until a message sent to this process's window
// waits for the main thread, or until done.
bool SentMessageWaits(const std::atomic<bool>& done) {
  return WaitUntil([&] {
    pollfd pf{plat::Application.SentMessageFd(), POLLIN, 0};
    return done.load() || ::poll(&pf, 1, 0) == 1;
  });
}

}  // namespace

TEST(Shutdown, StepsInOrderThen500MsAnd101PassesWhileRequestsAreAnswered) {
  plat::ScopedManualClock clock(kT0);
  gwsim::GatewaySim gateway;
  InProcessOptions options;
  options.GatewayPort = gateway.Port();
  InProcessServer server(options);
  TMainForm& form = server.Form();
  ASSERT_TRUE(server.Host().WaitFor(WM_SVR_STARTED).has_value());
  TestClient a = server.LoggedInClient("a");
  TestClient b = server.LoggedInClient("b");
  ASSERT_TRUE(server.WaitForLog("o GateWay : GateWayStatusThread Start "));

  const uint32_t mainThread = OwnThreadId();
  const plat::LocalMs start = clock->NowLocalMs();
  std::atomic<bool> returned{false}, senderDone{false};
  std::thread sender;
  auto drive = [&] {
    // Steps 1 to 4 are done when the main thread sleeps its 500 ms.
    ASSERT_TRUE(clock->WaitForDeadline(start + 500, mainThread));
    EXPECT_TRUE(form.FClosing.load());
    EXPECT_TRUE(form.FStopReconnect.load());
    // The reader finds the link closed, is told not to reconnect and ends,
    // leaving the timer off; its lines reach the log in the 500 ms.
    EXPECT_TRUE(WaitUntil([&] { return !form.FGateWayBufferThread.load(); }));
    EXPECT_FALSE(form.Timer2.Enabled());
    EXPECT_TRUE(server.WaitForLog("o GateWay : GateWayBufferThread Destory "));
    EXPECT_TRUE(gateway.WaitClosed(0, std::chrono::seconds(5)));
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(b.WaitClosed());
    // The log and the gateway threads other than the reader still run.
    EXPECT_NE(form.FSystemLog.load(), nullptr);
    EXPECT_NE(form.FGateWayWriteThread.load(), nullptr);
    EXPECT_NE(form.FGateWayProcessThread.load(), nullptr);
    EXPECT_NE(form.FGateWayStatusThread.load(), nullptr);
    EXPECT_NE(form.FGateWayObserverThread.load(), nullptr);

    // Sent during the wait: answered in the passes, the close not run again.
    sender = std::thread([&] {
      EXPECT_EQ(plat::SendMessage(getpid(), WM_SVR_CLOSE, 0, 0), 0);
      EXPECT_EQ(plat::SendCopyData(getpid(), 0, COPYDATA_USER_INFO, Int32s(0, 7)), 0);
      senderDone = true;
    });
    EXPECT_TRUE(SentMessageWaits(senderDone));
    clock->Advance(500);

    // Then the log writers stop and every gateway thread is told to end.
    ASSERT_TRUE(clock->WaitForDeadline(start + 510, mainThread));
    EXPECT_TRUE(WaitUntil([&] {
      return !form.FSystemLog.load() && !form.FGateWayWriteThread.load() &&
             !form.FGateWayBufferThread.load() && !form.FGateWayProcessThread.load() &&
             !form.FGateWayStatusThread.load() && !form.FGateWayObserverThread.load();
    }));
    for (int pass = 1; pass <= 101; ++pass) {
      if (!clock->WaitForDeadline(start + 500 + 10 * pass, mainThread)) {
        ADD_FAILURE() << "no sleep for pass " << pass;
        break;
      }
      SentMessageWaits(senderDone);
      clock->Advance(10);
    }
  };
  std::thread helper([&] {
    drive();
    // A close that stopped early or ran twice would wait on: let it end so
    // that the test fails instead of hanging.
    for (int i = 0; i < 3000 && !returned; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      clock->Advance(10);
    }
  });

  form.WMSvrClose();
  plat::Application.Run();  // ends when the shutdown allows the close
  const plat::LocalMs end = clock->NowLocalMs();
  returned = true;
  helper.join();
  if (sender.joinable()) sender.join();

  EXPECT_EQ(end - start, 500 + 101 * 10);
  EXPECT_TRUE(senderDone.load());
  auto answer = server.Host().WaitFor(plat::WM_COPYDATA, std::chrono::seconds(1));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->LParam, COPYDATA_USER_INFO_DONE);
  EXPECT_EQ(answer->Data, Int32s(7, 0).substr(0, 4));

  // The reader ended before the log stopped; the others after, unheard.
  const std::string log = server.SystemLog();
  EXPECT_NE(log.find("o GateWay : GateWay Buffer Thread Destory "), std::string::npos);
  EXPECT_EQ(log.find("o GateWay : GateWay Process Destory "), std::string::npos);
  EXPECT_EQ(log.find("o GateWay : GateWay Observer Destory "), std::string::npos);
  EXPECT_EQ(log.find("Reconnect"), std::string::npos);
}

TEST(HiddenButtons, ConnectedUserDumpShowsTenLinesPerEntryLastFirst) {
  InProcessServer server;
  server.StartListener();
  std::vector<TestClient> clients;
  for (const char* id : {"c2", "c3", "c1"}) clients.push_back(server.LoggedInClient(id, "N"));

  server.Form().Button3Click();
  const std::string equals(79, '=');
  auto dumped = [&] {
    return LogTexts(server.SystemLog(), [&](const std::string& text) {
      return text == equals || text.rfind("TClientInfo(AThread.Data).", 0) == 0;
    });
  };
  ASSERT_TRUE(WaitUntil([&] { return dumped().size() >= 30; }));
  std::vector<std::string> expected;
  for (const char* id : {"c3", "c2", "c1"}) {
    expected.insert(expected.end(),
                    {equals, "TClientInfo(AThread.Data).Mem_Logout     : 0",
                     std::string("TClientInfo(AThread.Data).Mem_ID         : ") + id,
                     "TClientInfo(AThread.Data).Mem_Name       : N",
                     "TClientInfo(AThread.Data).Mem_Paycl      : ",
                     "TClientInfo(AThread.Data).Mem_GrpName    : ",
                     "TClientInfo(AThread.Data).Mem_State      : 1",
                     "TClientInfo(AThread.Data).Mem_PeerIP     : 127.0.0.1",
                     "TClientInfo(AThread.Data).FMem_ThreadID  : ", equals});
  }
  EXPECT_EQ(dumped(), expected);
}

TEST(HiddenButtons, ServerStartAndTheTwoAddresses) {
  InProcessServer server;  // no gateway: no writer thread
  TMainForm& form = server.Form();
  form.Button2Click();
  EXPECT_TRUE(form.TCP_MsgServer.Active());
  EXPECT_TRUE(server.Host().WaitFor(WM_SVR_STARTED).has_value());

  form.Button4Click();
  char own[32];
  std::snprintf(own, sizeof own, "%08" PRIXPTR, reinterpret_cast<uintptr_t>(&form.FSystemLog));
  ASSERT_TRUE(server.WaitForLog(std::string("FGateWay Threadn ") + own));
  auto lines = LogTexts(server.SystemLog(), [](const std::string& text) {
    return text.rfind("FGateWay Threadn ", 0) == 0;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"FGateWay Threadn 00000000",
                                             std::string("FGateWay Threadn ") + own}));
}

TEST(HostRequests, SetBoundsLeavesTheBoundsAsTheyAre) {
  InProcessServer server;
  TMainForm& form = server.Form();
  form.Width = 640;
  form.Height = 480;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    EXPECT_EQ(plat::SendMessage(getpid(), WM_SVR_SETBOUNDS, 10, 20), 0);
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] {
    plat::Application.ProcessMessages();
    return done.load();
  }));
  sender.join();
  EXPECT_EQ(form.Left, 1200);
  EXPECT_EQ(form.Top, 1200);
  EXPECT_EQ(form.Width, 640);
  EXPECT_EQ(form.Height, 480);
}
