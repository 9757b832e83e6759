// The gateway link of the real program against the simulated gateway:
// registration, the start command, losing and making the link again, the
// keep-alive.
#include <gtest/gtest.h>

#include <regex>

#include "server/Msg_SvrConst.h"
#include "support/RelayServer.h"
#include "tools/msgclient/ClientPackets.h"

using namespace testing_support;

// Each test runs its own server process and judges it from outside: by the packets the simulated
// gateway receives, the messages the host window gets, the echoes to a client and the system log.
// Gateway calls take the number of a link, 0 for the first and 1 for the one made after a
// reconnect. Waits with a time limit stand between the steps, because the server acts on its own
// threads. StampOf and StateReport serve the reconnect test, which measures a delay from log
// stamps and tells queued packets apart by their state value.
TEST(GatewayLinkE2E, RegistrationCarriesTheSettings) {
  struct Case {
    RelayOptions Options;
    int32_t Seq;
    std::string Id, ListenIp, AltIp;
    // 0 means the port the relay itself listens on, known only once it has been built.
    int32_t Port;
  };
  RelayOptions plain;
  RelayOptions odd;
  odd.ServerId = "ABCDEFGHIJKL";  // longer than its field: cut at 10, no NUL
  odd.Seq = "7";
  odd.AltIp = "";
  odd.ListenPort = "none";        // not a number: 12550 registered
  odd.WaitForListener = false;
  odd.AutoStart = false;
  std::vector<Case> cases = {
      {plain, 3, "S01", "127.0.0.1", "10.0.0.9", 0},
      {odd, 7, "ABCDEFGHIJ", "127.0.0.1", "", DEFAULT_REGISTER_PORT},
  };
  for (Case& c : cases) {
    RelayServer relay(c.Options);
    TBytes reg = relay.Gateway().Registration(0);
    // Must hold before the reads below: the last one takes bytes 56 to 59.
    ASSERT_EQ(reg.size(), 60u);
    const uint8_t* p = reg.data();
    EXPECT_EQ(rec::GetU32(p, 0), ADMIN_SERVER_REGISTER);
    EXPECT_EQ(rec::GetU32(p, 4), 60u);
    EXPECT_EQ(rec::GetI32(p, 8), c.Seq);
    // The text fields are packed without padding: 12 + 10 = 22, 22 + 15 = 37, 37 + 15 = 52.
    EXPECT_EQ(rec::GetText(p, 12, 10), c.Id);
    EXPECT_EQ(rec::GetText(p, 22, 15), c.ListenIp);
    EXPECT_EQ(rec::GetText(p, 37, 15), c.AltIp);
    EXPECT_EQ(rec::GetI32(p, 52), c.Port ? c.Port : relay.ListenPort());
    EXPECT_EQ(rec::GetI32(p, 56), 100);
    // An empty text alone would not show leftover bytes, so the whole field is compared with
    // zeros.
    if (c.AltIp.empty()) {
      EXPECT_EQ(TBytes(p + 37, p + 52), TBytes(15, 0));
    }
  }
}

namespace {

// Milliseconds of the day of a log line's stamp, for the first line holding text.
int64_t StampOf(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  // The stamp with its trailing blank is 24 characters, so text has to be the very start of the
  // logged message; otherwise the result is -1.
  if (at == std::string::npos || at < 24) return -1;
  std::smatch m;
  std::string stamp = log.substr(at - 24, 24);
  if (!std::regex_match(stamp, m, std::regex(R"(\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d):(\d{3}) )")))
    return -1;
  // 01:02:03:004 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004.
  return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 +
         std::stoll(m[4]);
}

Bytes StateReport(int32_t state) {
  TBytes p = NewPacket(MSG_STATEREPORT, TStateReportPacket::SizeOf);
  rec::PutI32(p.data(), TStateReportPacket::State, state);
  return p;
}

}  // namespace

TEST(GatewayLinkE2E, ListenerOpensOnTheStartCommand) {
  RelayOptions options;
  options.AutoStart = false;
  // Has to be off together with AutoStart, as the listener opens only after the command sent
  // below.
  options.WaitForListener = false;
  RelayServer relay(options);
  EXPECT_FALSE(relay.Host().WaitFor(WM_SVR_STARTED, std::chrono::milliseconds(300)).has_value());
  EXPECT_THROW(TestClient{relay.ListenPort()}, std::runtime_error);

  relay.Gateway().Send(0, HeaderPacket(ADMIN_SERVER_START));
  auto started = relay.Host().WaitFor(WM_SVR_STARTED);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->WParam, 3);
  EXPECT_EQ(started->LParam, relay.Process().Pid());
  EXPECT_TRUE(relay.WaitForLog("o Work : (127.0.0.1 : " + std::to_string(relay.ListenPort()) +
                               ") Message Send Server Start..."));
  TestClient client = relay.Login("user1");
  EXPECT_TRUE(relay.Gateway().WaitForPacket(0, ADMIN_USER_LOGIN, std::chrono::seconds(5)));
}

TEST(GatewayLinkE2E, DisconnectThenReconnectRegistersBeforeQueuedPackets) {
  RelayServer relay;
  TestClient client = relay.Login("user1");
  // The login must have reached link 0 before the link is cut, or it could be queued too and shift
  // the positions checked on link 1.
  ASSERT_TRUE(relay.Gateway().WaitForPacket(0, ADMIN_USER_LOGIN, std::chrono::seconds(5)));

  relay.Gateway().Send(0, HeaderPacket(ADMIN_SERVER_DISCONNECT));
  ASSERT_TRUE(relay.Gateway().WaitClosed(0, std::chrono::seconds(5)));
  // Reports sent before this line could still go out on the old link instead of being queued.
  ASSERT_TRUE(relay.WaitForLog("o GateWay : GateWayBufferThread GATEWAY_CLIENT_DISABLE "));
  // Queued while the link is down; the client still gets its echoes.
  for (int32_t state : {11, 12, 13}) {
    client.Send(StateReport(state));
    auto echo = client.Read(TStateReportPacket::SizeOf);
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(rec::GetI32(echo->data(), TStateReportPacket::State), state);
  }

  // The closed first link counts as well, so the second session is the reconnect.
  ASSERT_TRUE(relay.Gateway().WaitForSessions(2, std::chrono::seconds(15)));
  ASSERT_TRUE(relay.Gateway().WaitForPacket(1, MSG_STATEREPORT, std::chrono::seconds(5)));
  // The first report's arrival does not mean the other two are there; 4 is the registration plus
  // three reports.
  ASSERT_TRUE(WaitUntil([&] { return relay.Gateway().Received(1).size() >= 4; }));
  std::vector<TBytes> received = relay.Gateway().Received(1);
  EXPECT_EQ(rec::GetU32(received[0].data(), 0), ADMIN_SERVER_REGISTER);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rec::GetU32(received[1 + i].data(), 0), MSG_STATEREPORT);
    // Positions 1, 2 and 3 must hold states 11, 12 and 13, the order in which the client sent
    // them.
    EXPECT_EQ(rec::GetI32(received[1 + i].data(), TStateReportPacket::State), 11 + i);
  }

  ASSERT_TRUE(relay.WaitForLog("o GateWay Client Reconnect End "));
  std::string log = relay.Log();
  for (const char* line :
       {"o GateWay Client Disconnect", "o GateWay Client Reconnect Start",
        "o Work : GateWayProcessThreadStart Exists", "o Work : GateWayStatusThreadStart Exists"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  int64_t down = StampOf(log, "o GateWay : GateWayBufferThread GATEWAY_CLIENT_DISABLE ");
  int64_t again = StampOf(log, "o GateWay Client Reconnect Start");
  EXPECT_GE(again - down, 3900);  // the 4 s timer
  EXPECT_LE(again - down, 6000);
  EXPECT_EQ(relay.CountInLog("GateWayConnect Except "), 0u);

  // From the first reconnection on, a start command is read and ignored.
  relay.Gateway().Send(1, HeaderPacket(ADMIN_SERVER_START));
  client.Send(HeaderPacket(MSG_PING));
  EXPECT_TRUE(client.Read(8).has_value());
  EXPECT_FALSE(relay.Host().WaitFor(WM_SVR_STARTED, std::chrono::milliseconds(500)).has_value());
  // The single line comes from the start before the link was cut.
  EXPECT_EQ(relay.CountInLog("Message Send Server Start..."), 1u);
}

TEST(GatewayLinkE2E, UnreachableGatewayIsTriedOnceAndNoListenerOpens) {
  ServerProcess server;
  TestHost host;
  int listenPort = FreePort();
  // The empty field is the alternative address, and the last port is a free one where no gateway
  // listens.
  server.Start("x,S01,3,127.0.0.1,," + std::to_string(listenPort) + "," +
               std::to_string(host.Handle()) + ",127.0.0.1," + std::to_string(FreePort()));
  ASSERT_TRUE(server.WaitForLog("GateWayConnect Except "));
  EXPECT_FALSE(host.WaitFor(WM_SVR_STARTED, std::chrono::milliseconds(1500)).has_value());
  EXPECT_THROW(TestClient{listenPort}, std::runtime_error);
  std::string log = server.SystemLog();
  // First and last occurrence coincide only if the line was logged once.
  EXPECT_EQ(log.find("GateWayConnect Except "), log.rfind("GateWayConnect Except "));
  EXPECT_EQ(log.find("GateWay"), log.find("GateWayConnect Except "));  // nothing else of it
}

TEST(GatewayLinkE2E, OneKeepAliveAfterTwentySecondsOfSilence) {
  RelayServer relay;
  auto start = std::chrono::steady_clock::now();
  auto keepAlive = relay.Gateway().WaitForPacket(0, MSG_KEEPALIVE, std::chrono::seconds(30));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(keepAlive.has_value());
  EXPECT_EQ(*keepAlive, HeaderPacket(MSG_KEEPALIVE));
  // The clock starts after the relay is up, when the silence may already have begun, hence the
  // half second below twenty.
  EXPECT_GE(waited, std::chrono::milliseconds(19500));
  EXPECT_LE(waited, std::chrono::milliseconds(22500));
  std::vector<TBytes> received = relay.Gateway().Received(0);
  EXPECT_EQ(received.size(), 2u);  // the registration and one keep-alive
}
