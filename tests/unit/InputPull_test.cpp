// A connection's pull of more input without waiting: what arrived joins the
// buffer; nothing there leaves the buffer as it is; a reset or a close met
// by the pull is raised by the next read as it would have been without it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "platform/IdTCPConnection.h"
#include "support/TestClient.h"

using namespace testing_support;

namespace {

// A connection on the accepted side of a loopback pair, and its peer.
struct Pair {
  Pair() {
    peer = TestClient(listener.Port());
    accepted = listener.Accept();
    fd = ::dup(accepted.Fd());
    connection = std::make_unique<plat::TIdTCPConnection>(fd);
  }
  // Until the connection's socket has something to report (bytes, a close).
  void WaitReadable() const {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 2000);
  }
  // Reads 4 of the first 10 bytes: the buffer then exists and holds 6.
  void ReadPart() {
    ASSERT_TRUE(peer.Send(Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    uint8_t four[4];
    connection->ReadBuffer(four, sizeof four, 2000);
    ASSERT_EQ(four[3], 3);
  }

  TestListener listener;
  TestClient peer, accepted;
  int fd = -1;
  std::unique_ptr<plat::TIdTCPConnection> connection;
};

}  // namespace

TEST(InputPull, WhatArrivedJoinsTheBuffer) {
  Pair p;
  p.ReadPart();
  EXPECT_FALSE(p.connection->PullNoWait());  // nothing more yet
  ASSERT_NE(p.connection->PeekInput(6), nullptr);
  ASSERT_TRUE(p.peer.Send(Bytes{10, 11, 12}));
  p.WaitReadable();
  ASSERT_TRUE(p.connection->PullNoWait());
  const uint8_t* nine = p.connection->PeekInput(9);
  ASSERT_NE(nine, nullptr);
  EXPECT_EQ(Bytes(nine, nine + 9), (Bytes{4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(InputPull, AResetMetByThePullIsRaisedByTheNextRead) {
  Pair p;
  p.ReadPart();
  linger hard{1, 0};
  ::setsockopt(p.peer.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  p.peer.Close();
  p.WaitReadable();
  EXPECT_FALSE(p.connection->PullNoWait());
  uint8_t rest[16];
  try {
    p.connection->ReadBuffer(rest, sizeof rest, 2000);
    FAIL() << "no failure raised";
  } catch (const plat::EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), ECONNRESET);
  }
  EXPECT_FALSE(p.connection->Connected());
}

TEST(InputPull, ACloseMetByThePullLeavesTheBufferedBytesToRead) {
  Pair p;
  p.ReadPart();
  p.peer.Close();
  p.WaitReadable();
  EXPECT_FALSE(p.connection->PullNoWait());
  uint8_t six[6];
  p.connection->ReadBuffer(six, sizeof six, 2000);
  EXPECT_EQ(six[5], 9);
  EXPECT_THROW(p.connection->ReadBuffer(six, 1, 2000), plat::EIdConnClosedGracefully);
}
