// Connecting to the gateway from the main thread: the window's messages and
// timers go on while the attempt waits, the attempt keeps its 5,000 ms limit,
// and nothing handled meanwhile starts a second one.
#include <gtest/gtest.h>

#include <thread>

#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "server/Msg_SvrConst.h"
#include "support/InProcessServer.h"
#include "support/ServerProcess.h"

using namespace testing_support;

namespace {

const plat::LocalMs kT0 = plat::EncodeLocalMs(2026, 12, 15, 9, 0, 0, 0);

// A port on 127.0.0.1 where a connection is never completed: its listener's
// queue is full, so further connection requests go unanswered.
class BlackHole {
 public:
  BlackHole() : FFiller(FListener.Port()) {}  // the filler takes the only place in the queue
  int Port() const { return FListener.Port(); }

 private:
  TestListener FListener{0};
  TestClient FFiller;
};

}  // namespace

TEST(GatewayConnect, MainThreadHandlesMessagesAndTimersWhileTheAttemptWaits) {
  plat::ScopedManualClock clock(kT0);
  InProcessServer server;  // its first attempt is refused at once
  TMainForm& form = server.Form();
  BlackHole gateway;
  form.FGateWayPort = std::to_string(gateway.Port());

  std::optional<int64_t> reply;
  std::chrono::steady_clock::duration replyTime{};
  bool timerHandled = false, connectingAt4999 = false;
  std::thread helper([&] {
    if (!WaitUntil([&] { return form.FConnecting.load(); })) return;
    // A host message is answered at once.
    auto start = std::chrono::steady_clock::now();
    reply = SendWithin(form.Handle(), plat::WM_USER + 99, std::chrono::seconds(2));
    replyTime = std::chrono::steady_clock::now() - start;
    // The reconnect timer fires meanwhile: it is handled, without a second
    // attempt.
    form.Timer2.SetEnabled(true);
    clock->Advance(RECONNECT_INTERVAL_MS);
    timerHandled = WaitUntil([&] { return !form.Timer2.Enabled(); }, std::chrono::seconds(2));
    // The whole attempt waits 5,000 ms, not a millisecond less.
    clock->Advance(GATEWAY_CONNECT_TIMEOUT_MS - RECONNECT_INTERVAL_MS - 1);
    connectingAt4999 = form.FConnecting.load();
    clock->Advance(1);
  });
  form.Timer2Timer();  // a reconnection, on the main thread
  helper.join();

  ASSERT_TRUE(reply.has_value());
  EXPECT_LT(replyTime, std::chrono::milliseconds(1000));
  EXPECT_TRUE(timerHandled);
  EXPECT_TRUE(connectingAt4999);
  EXPECT_FALSE(form.FConnecting.load());
  EXPECT_EQ(clock->NowLocalMs() - kT0, GATEWAY_CONNECT_TIMEOUT_MS);
  EXPECT_TRUE(server.WaitForLog("o GateWay Client Reconnect End "));
  EXPECT_EQ(server.CountInLog("o GateWay Client Reconnect Start"), 1u);
  EXPECT_EQ(server.CountInLog("GateWayConnect Except "), 2u);  // start-up, then this attempt
}
