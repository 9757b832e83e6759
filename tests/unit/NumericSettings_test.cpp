// Numbers on the command line are decimal integers: the hexadecimal forms
// of the class library are not numbers here, and ports outside 1..65535 are
// ports that cannot be used, never cut to 16 bits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Application.h"
#include "platform/Files.h"
#include "server/Msg_SvrConst.h"
#include "support/InProcessServer.h"
#include "support/ServerProcess.h"

using namespace testing_support;

TEST(NumericSettings, HexadecimalListenPortRegistersTheDefault) {
  for (const std::string port : {"$3000", "0x10"}) {
    SCOPED_TRACE(port);
    TestListener gateway;
    InProcessOptions options;
    options.ListenPort = port;
    options.GatewayPort = gateway.Port();
    InProcessServer server(options);
    TestClient link = gateway.Accept();
    auto registration = link.Read(TServerRegisterPacket::SizeOf);
    ASSERT_TRUE(registration.has_value());
    EXPECT_EQ(rec::GetI32(registration->data(), TServerRegisterPacket::ListenPort),
              DEFAULT_REGISTER_PORT);
  }
}

TEST(NumericSettings, HexadecimalSequenceNumberStopsStartUpLikeAnyNonNumber) {
  for (const std::string seq : {"$3", "0x3"}) {
    SCOPED_TRACE(seq);
    InProcessOptions options;
    options.Seq = seq;
    testing::internal::CaptureStderr();
    InProcessServer server(options);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("'" + seq + "' is not a valid integer value"), std::string::npos)
        << errors;
    EXPECT_FALSE(server.Host().WaitFor(WM_SVR_CREATED, std::chrono::milliseconds(100)).has_value());
  }
}

namespace {

// A listener whose settings name a port outside 1..65535: it cannot be
// bound, and the program ends as after any failed bind.
void ExpectListenerRefused(const std::string& port) {
  SCOPED_TRACE(port);
  InProcessOptions options;
  options.ListenPort = port;
  InProcessServer server(options);
  server.StartListener();
  EXPECT_FALSE(server.Form().TCP_MsgServer.Active());
  EXPECT_TRUE(plat::Application.Terminated());
  EXPECT_FALSE(server.Host().WaitFor(WM_SVR_STARTED, std::chrono::milliseconds(100)).has_value());
  EXPECT_EQ(server.CountInLog("Message Send Server Start..."), 0u);
}

}  // namespace

TEST(NumericSettings, ListenPortOutsideItsRangeCannotBeBound) {
  // 65536 more than a free port: cut to 16 bits it would be that port.
  const int free = FreePort();
  ExpectListenerRefused(std::to_string(free + 65536));
  ExpectListenerRefused("0");
  ExpectListenerRefused("-1");
}

TEST(NumericSettings, GatewayPortOutsideItsRangeCannotBeReached) {
  TestListener gateway;
  InProcessOptions options;
  options.GatewayPort = gateway.Port() + 65536;  // cut to 16 bits: the listener
  InProcessServer server(options);
  EXPECT_TRUE(server.WaitForLog("GateWayConnect Except "));
  EXPECT_FALSE(gateway.Accept(std::chrono::milliseconds(200)).IsOpen());
}
