// The host's requests to the real program over the host channel: the user
// list file and its answer, the listener stop, the kinds that get no answer,
// and requests the host sends while it handles the server's answer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/HostChannel.h"
#include "platform/Text.h"
#include "server/Msg_SvrConst.h"
#include "support/RelayServer.h"

using namespace testing_support;

namespace {

std::string Int32s(int32_t first, int32_t second) {
  TBytes b(8);
  rec::PutI32(b.data(), 0, first);
  rec::PutI32(b.data(), 4, second);
  return std::string(b.begin(), b.end());
}

int32_t AnswerValue(const plat::TMessage& m) {
  EXPECT_EQ(m.Data.size(), 4u);
  if (m.Data.size() != 4) return -1;
  return rec::GetI32(reinterpret_cast<const uint8_t*>(m.Data.data()), 0);
}

using Clock = std::chrono::steady_clock;

// The server's answer of this kind, or nothing.
std::optional<int32_t> AnswerOfKind(const plat::TMessage& m, int64_t kind) {
  if (m.Msg != plat::WM_COPYDATA || m.LParam != kind || m.Data.size() != 4) return std::nullopt;
  return rec::GetI32(reinterpret_cast<const uint8_t*>(m.Data.data()), 0);
}

// A request as the host sends it; the server's handler always answers 0.
void Request(RelayServer& relay, int64_t kind, const std::string& data) {
  EXPECT_EQ(plat::SendCopyData(relay.Process().Pid(), 0, kind, data), 0);
}

// A connection the server has taken on (its record exists), not logged in.
TestClient SilentConnection(int port) {
  TestClient client(port);
  client.Send(HeaderPacket(MSG_PING));
  if (!client.Read(8)) throw std::runtime_error("no ping reply");
  return client;
}

// Sends pings and reads none of the replies, until neither side takes more:
// the connection's thread on the server then waits in a write to it.
bool FillWithPings(TestClient& client) {
  client.ShrinkReceiveBuffer();
  ::fcntl(client.Fd(), F_SETFL, ::fcntl(client.Fd(), F_GETFL) | O_NONBLOCK);
  Bytes pings;
  for (int i = 0; i < 8192; ++i) {
    Bytes ping = HeaderPacket(MSG_PING);
    pings.insert(pings.end(), ping.begin(), ping.end());
  }
  size_t at = 0;  // within pings: whole packets only
  for (int round = 0; round < 100000; ++round) {
    ssize_t n = ::send(client.Fd(), pings.data() + at, pings.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at = (at + static_cast<size_t>(n)) % pings.size();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd pf{client.Fd(), POLLOUT, 0};
    if (::poll(&pf, 1, 300) == 0) return true;  // stuck for good
  }
  return false;
}

}  // namespace

TEST(HostRequestsE2E, UserInfoAnswerEchoesTheSecondInt32) {
  RelayServer relay;
  const std::string userInfo = relay.Process().Folder() + "UserInfo.Tmp";
  struct Case {
    std::string Data;
    int32_t Answer;
  };
  std::string hundred = Int32s(11, 0x12345678) + std::string(92, '\x7f');
  const Case cases[] = {
      {Int32s(5, -77), -77},
      {Int32s(5, 0).substr(0, 4), 0},  // the second int32 missing: zero
      {"", 0},
      {hundred, 0x12345678},  // read no further than the eighth byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Data.size());
    WriteFile(userInfo, "left from before");
    Request(relay, COPYDATA_USER_INFO, c.Data);
    auto answer = relay.Host().WaitFor(plat::WM_COPYDATA);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->WParam, 0);
    EXPECT_EQ(answer->LParam, COPYDATA_USER_INFO_DONE);
    EXPECT_EQ(AnswerValue(*answer), c.Answer);
    // No connection: the file is there and empty.
    EXPECT_TRUE(std::filesystem::exists(userInfo));
    EXPECT_EQ(ReadFile(userInfo), "");
  }
}

TEST(HostRequestsE2E, UserInfoFileHasOneLinePerConnectionInListOrder) {
  RelayServer relay;
  TestClient silent = SilentConnection(relay.ListenPort());
  TestClient kim = relay.Login("kim", plat::Cp949("홍:길동"));
  TestClient abe = relay.Login("abe", "Abe");

  Request(relay, COPYDATA_USER_INFO, Int32s(0, 9));
  auto answer = relay.Host().WaitFor(plat::WM_COPYDATA);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(AnswerValue(*answer), 9);
  EXPECT_EQ(ReadFile(relay.Process().Folder() + "UserInfo.Tmp"),
            "::::\r\n"
            "abe:Abe:127.0.0.1:1:\r\n" +
                plat::Cp949("kim:홍:길동:127.0.0.1:1:\r\n"));
}

TEST(HostRequestsE2E, OwnAnswerKindsAndUnlistedKindsGetNothing) {
  RelayServer relay;
  TestClient client = relay.Login("user1");
  for (int64_t kind : {COPYDATA_STOP_RESULT, COPYDATA_USER_INFO_DONE, 0, 1055, 9999})
    Request(relay, kind, Int32s(1, 2));
  EXPECT_EQ(plat::SendMessage(relay.Process().Pid(), WM_SVR_SETBOUNDS, 10, 20), 0);
  EXPECT_FALSE(relay.Host().WaitFor(plat::WM_COPYDATA, std::chrono::milliseconds(300)).has_value());
  EXPECT_FALSE(std::filesystem::exists(relay.Process().Folder() + "UserInfo.Tmp"));
  client.Send(HeaderPacket(MSG_PING));
  EXPECT_TRUE(client.Read(8).has_value());  // the listener still runs
  EXPECT_EQ(relay.CountInLog("Message Send Server Stop..."), 0u);
}

TEST(HostRequestsE2E, UserInfoFileThatCannotBeWrittenIsLoggedAndNotAnswered) {
  struct Case {
    const char* Name;
    bool Directory;  // else a link to a device that takes no data: the close fails
  };
  for (const Case& c : {Case{"create", true}, Case{"close", false}}) {
    SCOPED_TRACE(c.Name);
    RelayServer relay;
    TestClient client = relay.Login("user1");  // a line to write
    const std::string userInfo = relay.Process().Folder() + "UserInfo.Tmp";
    if (c.Directory)
      std::filesystem::create_directory(userInfo);
    else
      std::filesystem::create_symlink("/dev/full", userInfo);

    Request(relay, COPYDATA_USER_INFO, Int32s(0, 4));
    EXPECT_TRUE(relay.WaitForLog("o Error : UserInfo File Except : "));
    EXPECT_FALSE(relay.Host().WaitFor(plat::WM_COPYDATA, std::chrono::milliseconds(300)).has_value());
    EXPECT_EQ(relay.CountInLog("o Error : UserInfo File Except : "), 1u);
    EXPECT_TRUE(relay.Process().Stderr().empty()) << relay.Process().Stderr();

    // The server goes on: once the file can be written, the answer comes.
    std::filesystem::remove(userInfo);
    Request(relay, COPYDATA_USER_INFO, Int32s(0, 5));
    auto answer = relay.Host().WaitFor(plat::WM_COPYDATA);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(AnswerValue(*answer), 5);
  }
}

TEST(HostRequestsE2E, StopServerSendsLogoutToEveryConnectionAndClosesTheListener) {
  RelayServer relay;
  std::vector<TestClient> clients;
  clients.push_back(relay.Login("user1"));
  clients.push_back(relay.Login("user2"));
  clients.push_back(SilentConnection(relay.ListenPort()));

  Request(relay, COPYDATA_STOP_SERVER, "");
  auto answer = relay.Host().WaitFor(plat::WM_COPYDATA);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->LParam, COPYDATA_STOP_RESULT);
  EXPECT_EQ(AnswerValue(*answer), 1);
  for (TestClient& client : clients) {
    auto notice = client.Read(8);
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(*notice, HeaderPacket(MSG_LOGOUT));
    EXPECT_TRUE(client.WaitClosed());
  }
  EXPECT_THROW(TestClient{relay.ListenPort()}, std::runtime_error);
  EXPECT_TRUE(relay.WaitForLog("o Work : (127.0.0.1) Message Send Server Stop..."));
  EXPECT_EQ(relay.CountInLog("Message Send Server Stop..."), 1u);

  // The gateway link goes on, and its start command opens the listener again.
  relay.Gateway().Send(0, HeaderPacket(ADMIN_SERVER_START));
  EXPECT_TRUE(relay.Host().WaitFor(WM_SVR_STARTED).has_value());
  TestClient again = relay.Login("user3");
  EXPECT_TRUE(relay.Gateway().WaitForPacket(0, ADMIN_USER_LOGIN, std::chrono::seconds(5)));
}

// A client that keeps sending and reading gets the logout notice before its
// connection ends, every time: the notice follows whatever was on its way.
TEST(HostRequestsE2E, BusyClientGetsTheLogoutNoticeBeforeItsConnectionEnds) {
  RelayServer relay;
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE(trial);
    TestClient busy = relay.Login("busy" + std::to_string(trial));
    std::atomic<bool> stop{false};
    std::thread pinging([&] {
      Bytes pings;
      for (int i = 0; i < 64; ++i) {
        const Bytes ping = HeaderPacket(MSG_PING);
        pings.insert(pings.end(), ping.begin(), ping.end());
      }
      while (!stop.load())
        if (!busy.Send(pings)) return;
    });
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(busy.ReadPacket().has_value());
    Request(relay, COPYDATA_STOP_SERVER, "");
    bool notice = false;
    for (int packets = 0; packets < 10000000; ++packets) {
      auto p = busy.ReadPacket(std::chrono::seconds(10));
      if (!p) break;  // the end of the connection
      notice = notice || U32At(*p, 0) == MSG_LOGOUT;
    }
    stop.store(true);
    pinging.join();
    EXPECT_TRUE(notice);
    auto answer = relay.Host().WaitFor(plat::WM_COPYDATA);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(AnswerValue(*answer), 1);
    relay.Gateway().Send(0, HeaderPacket(ADMIN_SERVER_START));
    ASSERT_TRUE(relay.Host().WaitFor(WM_SVR_STARTED).has_value());
  }
}

TEST(HostRequestsE2E, StopServerDoesNotWaitForAClientThatTakesNothing) {
  RelayServer relay;
  TestClient taker = relay.Login("user1");
  TestClient stalled(relay.ListenPort());
  ASSERT_TRUE(FillWithPings(stalled));

  auto since = std::chrono::steady_clock::now();
  Request(relay, COPYDATA_STOP_SERVER, "");
  auto answer = relay.Host().WaitFor(plat::WM_COPYDATA, std::chrono::seconds(5));
  ASSERT_TRUE(answer.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::seconds(3));
  EXPECT_EQ(AnswerValue(*answer), 1);
  auto notice = taker.Read(8);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(*notice, HeaderPacket(MSG_LOGOUT));
  EXPECT_TRUE(taker.WaitClosed());
  // What was written for the other one stays on its way while it takes
  // bytes, however slowly, and the no-progress rule ends it otherwise: its
  // connection is not reset at the stop.
}

TEST(HostRequestsE2E, StopServerBeforeTheListenerEverStartedNamesNoAddress) {
  RelayOptions options;
  options.AutoStart = false;
  options.WaitForListener = false;
  RelayServer relay(options);
  Request(relay, COPYDATA_STOP_SERVER, Int32s(1, 2));
  auto answer = relay.Host().WaitFor(plat::WM_COPYDATA);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->LParam, COPYDATA_STOP_RESULT);
  EXPECT_EQ(AnswerValue(*answer), 1);
  EXPECT_TRUE(relay.WaitForLog("o Work : () Message Send Server Stop..."));
}

// The server waits for the host to handle its answer, and the host, inside
// that handling, sends another request: it is read and answered while the
// first answer is still pending (the second answer arrives inside the first).
TEST(HostRequestsE2E, RequestSentFromInsideTheHostsHandlingOfAnAnswerIsAnswered) {
  RelayServer relay;
  const plat::HWND server = relay.Process().Pid();
  std::atomic<int64_t> innerMs{-1};
  relay.Host().SetReply([&](const plat::TMessage& m) -> int64_t {
    if (AnswerOfKind(m, COPYDATA_USER_INFO_DONE) == 1) {
      auto since = Clock::now();
      plat::SendCopyData(server, 0, COPYDATA_USER_INFO, Int32s(0, 2));
      innerMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    }
    return 0;
  });

  auto since = Clock::now();
  Request(relay, COPYDATA_USER_INFO, Int32s(0, 1));
  EXPECT_LT(Clock::now() - since, std::chrono::seconds(3));
  for (int32_t value : {1, 2}) {
    auto answer = relay.Host().WaitFor(plat::WM_COPYDATA, std::chrono::seconds(5));
    ASSERT_TRUE(answer.has_value()) << value;
    EXPECT_EQ(AnswerOfKind(*answer, COPYDATA_USER_INFO_DONE), value);
  }
  EXPECT_GE(innerMs.load(), 0);
  EXPECT_LT(innerMs.load(), 3000);
}

// The host closes the server from inside its handling of the stop's answer:
// the close is taken while the server waits, and the program ends soon after.
TEST(HostRequestsE2E, CloseSentFromInsideTheHostsHandlingOfTheStopAnswerEndsTheServer) {
  RelayServer relay;
  const plat::HWND server = relay.Process().Pid();
  relay.Host().SetReply([&](const plat::TMessage& m) -> int64_t {
    if (AnswerOfKind(m, COPYDATA_STOP_RESULT)) plat::SendMessage(server, WM_SVR_CLOSE, 0, 0);
    return 0;
  });

  auto since = Clock::now();
  Request(relay, COPYDATA_STOP_SERVER, "");
  auto answer = relay.Host().WaitFor(plat::WM_COPYDATA);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(AnswerOfKind(*answer, COPYDATA_STOP_RESULT), 1);
  int status = -1;
  ASSERT_TRUE(relay.Process().WaitExit(std::chrono::seconds(10), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The close ran as it does at any other time: about 1.5 s.
  EXPECT_LT(Clock::now() - since, std::chrono::seconds(4));
}
