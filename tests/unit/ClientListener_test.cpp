// The client listener in process: its start, the server log copy, the
// connection events, unlisted codes and the header read limit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "server/Msg_SvrConst.h"
#include "support/InProcessServer.h"
#include "support/ServerProcess.h"
#include "tools/msgclient/ClientPackets.h"

using namespace testing_support;

namespace {

// Binds a socket to the port on the loopback address and closes it again. The answer holds for the
// moment of the call only: another process can take the port before the listener does. If no
// socket can be made, fd is -1, the bind fails and the port counts as taken.
bool PortIsFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TEST(ClientListener, StartLogsBindingAndTellsHost) {
  InProcessServer server;
  server.StartListener();
  EXPECT_TRUE(server.Form().TCP_MsgServer.Active());
  EXPECT_TRUE(server.WaitForLog("o Work : (127.0.0.1 : " + std::to_string(server.ListenPort()) +
                                ") Message Send Server Start..."));
  auto started = server.Host().WaitFor(WM_SVR_STARTED);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->WParam, 3);
  // The server runs inside the test process, so the process ID it reports to the host is the
  // test's own.
  EXPECT_EQ(started->LParam, getpid());
  EXPECT_TRUE(std::filesystem::is_directory(server.Folder() + "Log"));
  // No Log/Server3.log: nothing copied, no copy line.
  EXPECT_EQ(server.CountInLog("Log File ("), 0u);
}

TEST(ClientListener, NonNumericPortBinds12571) {
  // The fallback port is a fixed number that another program may hold, which says nothing about
  // the server, so the test is then skipped and not failed.
  if (!PortIsFree(DEFAULT_LISTEN_PORT)) GTEST_SKIP() << "port 12571 is in use here";
  InProcessOptions options;
  options.ListenPort = "abc";
  InProcessServer server(options);
  server.StartListener();
  EXPECT_TRUE(server.WaitForLog("o Work : (127.0.0.1 : 12571) Message Send Server Start..."));
  TestClient client(DEFAULT_LISTEN_PORT);
  client.Send(HeaderPacket(MSG_PING));
  auto reply = client.Read(8);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(U32At(*reply, 0), MSG_PINGREPLY);
}

TEST(ClientListener, CopiesPreviousServerLogOnceWithoutOverwriting) {
  // 3 March 2024, 14:05:09 local.
  plat::ScopedManualClock clock(plat::EncodeLocalMs(2024, 3, 3, 14, 5, 9, 0));
  // The clock is set before the server exists, because the name of the copy takes its stamp from
  // it: 14:05:09 on 3 March gives Server3_20240303140509.log.
  InProcessServer server;
  std::filesystem::create_directory(server.Folder() + "Log");
  WriteFile(server.Folder() + "Log/Server3.log", "previous run");
  const std::string target = server.Folder() + "Log/Server3_20240303140509.log";

  server.StartListener();
  ASSERT_TRUE(server.WaitForLog("o Work : Log File (" + target + ") Copy..."));
  EXPECT_EQ(ReadFile(target), "previous run");

  // A second start in the same second: the same line, nothing overwritten.
  WriteFile(server.Folder() + "Log/Server3.log", "newer");
  server.StartListener();
  // The line of the first start is still in the log, so waiting for the text alone would succeed
  // at once; only a count of 2 shows that the second start has written its own.
  ASSERT_TRUE(WaitUntil([&] { return server.CountInLog("o Work : Log File (") == 2; }));
  EXPECT_EQ(ReadFile(target), "previous run");
  EXPECT_EQ(ReadFile(server.Folder() + "Log/Server3.log"), "newer");  // the source is never written
  EXPECT_EQ(server.CountInLog("Message Send Server Start..."), 2u);
}

TEST(ClientListener, PortInUseSwitchesOffAndEndsTheProgram) {
  // The port in addr stays 0, so the system picks a free one; getsockname reads the number back
  // into addr, and the server is then told to listen on it.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);

  InProcessOptions options;
  options.ListenPort = std::to_string(ntohs(addr.sin_port));
  InProcessServer server(options);
  server.StartListener();
  EXPECT_FALSE(server.Form().TCP_MsgServer.Active());
  EXPECT_TRUE(plat::Application.Terminated());
  EXPECT_FALSE(server.Host().WaitFor(WM_SVR_STARTED, std::chrono::milliseconds(200)).has_value());
  EXPECT_EQ(server.CountInLog("Message Send Server Start..."), 0u);
  ::close(busy);
}

TEST(ClientListener, UnlistedCodeLogsAndDiscardsWhatHasArrived) {
  InProcessServer server;
  server.StartListener();
  TestClient client(server.ListenPort());
  // The header announces 28 bytes, 8 of its own and 20 behind it. They go out in one send so that
  // the 20 can be cleared together; arriving later, they could be taken for the next header.
  Bytes packet = HeaderPacket(9999, 28);
  packet.resize(28, 0xAB);  // 20 bytes behind the header, sent with it
  client.Send(packet);
  EXPECT_TRUE(server.WaitForLog("o Work : TCP_SND_MSG SERVER Packet Fail Recv Buffer Clear"));
  EXPECT_TRUE(
      server.WaitForLog("o Work : TCP_SND_MSG SERVER Packet Fail Before Recv Size : 20\r\n"));
  // The connection stays and reads the next packet in step.
  client.Send(HeaderPacket(MSG_PING));
  auto reply = client.Read(8);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(U32At(*reply, 0), MSG_PINGREPLY);
}

TEST(ClientListener, SilentClientLosesConnectionAfterHeaderLimit) {
  plat::ScopedManualClock clock(plat::EncodeLocalMs(2026, 12, 15, 10, 0, 0, 0));
  InProcessServer server;
  server.StartListener();
  TestClient client(server.ListenPort());
  ASSERT_TRUE(server.WaitForConnections(1));
  // Time may only move once the header read is waiting. Advanced earlier, the read would count its
  // limit from the later time and the steps below would no longer add up.
  ASSERT_TRUE(clock->WaitForWaiters(2));  // the log writer and the header read

  clock->Advance(119000);
  EXPECT_TRUE(client.Silent(std::chrono::milliseconds(100)));
  // 119000 + 1001 ms is 1 ms past the limit of 120 s. Counted from 10:00:00, the logged time is
  // therefore 10:02:00.
  clock->Advance(1001);
  EXPECT_TRUE(client.WaitClosed());
  ASSERT_TRUE(server.WaitForLog("o Work : Message Server Exception (Read Timeout) TIME : "));
  EXPECT_TRUE(std::regex_search(
      server.SystemLog(),
      std::regex(R"(Message Server Exception \(Read Timeout\) TIME : 10:02:00:\d{3}\r\n)")));
  EXPECT_TRUE(server.WaitForConnections(0));
}

// A client that stops in the middle of a packet meets the same limit for
// each further byte as one that stops between packets: it holds neither its
// thread nor what arrived for ever.
TEST(ClientListener, ClientStoppingInsideABodyLosesConnectionAfterTheSameLimit) {
  struct TCase {
    const char* Name;
    Bytes Sent;  // a packet cut short
  };
  // Of a packet with 4 MiB of text the first 1 MiB is sent; of the login packet 20 bytes go out,
  // the 8-byte header and 12 bytes of body. Both leave the server waiting inside a packet.
  const TBytes large = msgclient::MessagePacket("nobody", std::string(4u << 20, 'x'), {"someone"});
  const TBytes login = msgclient::LoginPacket("early", "Name");
  const TCase cases[] = {
      {"large body", Bytes(large.begin(), large.begin() + (1u << 20))},
      {"fixed body", Bytes(login.begin(), login.begin() + 20)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const plat::LocalMs start = plat::EncodeLocalMs(2026, 12, 15, 10, 0, 0, 0);
    plat::ScopedManualClock clock(start);
    InProcessServer server;
    server.StartListener();
    TestClient client(server.ListenPort());
    ASSERT_TRUE(server.WaitForConnections(1));
    ASSERT_TRUE(clock->WaitForWaiters(2));  // the log writer and the header read
    clock->Advance(1000);
    ASSERT_TRUE(client.Send(c.Sent));
    // The body's next byte is waited for until 120 s after the last one.
    ASSERT_TRUE(clock->WaitForDeadline(start + 1000 + 120000));
    // The bytes went out at 1000 ms, so the limit falls at 121000. This step stops at 120999,
    // where the connection must still stand; a limit counted from the connect would have run out
    // at 120000. The next step reaches 121001.
    clock->Advance(119999);
    EXPECT_TRUE(client.Silent(std::chrono::milliseconds(100)));
    clock->Advance(2);
    EXPECT_TRUE(client.WaitClosed());
    ASSERT_TRUE(server.WaitForLog("o Work : Message Server Exception (Read Timeout) TIME : "));
    EXPECT_TRUE(server.WaitForConnections(0));
  }
}

TEST(ClientListener, ClientClosingBetweenPacketsEndsWithoutLine) {
  InProcessServer server;
  server.StartListener();
  {
    TestClient client(server.ListenPort());
    client.Send(HeaderPacket(MSG_KEEPALIVE));
    // Without this wait, the wait for 0 connections below could succeed before the server has
    // accepted the client at all.
    ASSERT_TRUE(server.WaitForConnections(1));
  }
  ASSERT_TRUE(server.WaitForConnections(0));
  // The marker is added after the connection has ended. Once it shows in the log, an exception
  // line from that connection would show too, so the count of 0 means something.
  server.Form().AddSystemLog("marker");
  ASSERT_TRUE(server.WaitForLog("marker"));
  EXPECT_EQ(server.CountInLog("Exception"), 0u);
}

TEST(ClientListener, ResetConnectionIsLoggedWithItsError) {
  InProcessServer server;
  server.StartListener();
  {
    TestClient client(server.ListenPort());
    ASSERT_TRUE(server.WaitForConnections(1));
    // Linger switched on with a time of 0 makes close send a reset. The server's read then fails
    // with ECONNRESET, which is 104 on Linux, the number the log line must carry.
    linger hard{1, 0};  // close with a reset instead of an orderly close
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  ASSERT_TRUE(server.WaitForLog("o Work : Message Server Exception (Socket Error # 104"));
  EXPECT_TRUE(server.WaitForConnections(0));
}
