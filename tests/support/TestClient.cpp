/*
 * Wraps blocking loopback sockets so that a test can talk raw bytes and still never hang on a
 * read. Every wait for input goes through PollUntil with a fixed deadline before recv or accept4
 * is called. A TestClient owns its descriptor and hands it on by moving; -1 marks one that is
 * closed or moved from. TestListener produces such clients for tests that play the accepting side.
 */
#include "TestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "RetryCalls.h"

namespace testing_support {
namespace {

// Time left for a follow-up read, held at 0 once the deadline has passed.
int64_t LeftMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : left.count();
}

}  // namespace

TestClient::TestClient(int port, int receiveBuffer) {
  FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0)
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (ConnectRetrying(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(FFd);
    // The destructor does not run when a constructor raises, so the socket is closed here.
    FFd = -1;
    throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  }
  // Without Nagle's delay, small packets leave at once and do not wait for earlier ones to be
  // acknowledged.
  int one = 1;
  ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TestClient TestClient::Adopt(int fd) {
  TestClient c;
  c.FFd = fd;
  return c;
}

// The source gives up the descriptor, so that only one of the two closes it.
TestClient::TestClient(TestClient&& other) noexcept : FFd(other.FFd) { other.FFd = -1; }

TestClient& TestClient::operator=(TestClient&& other) noexcept {
  // Moving onto itself would otherwise close the very descriptor it is to keep.
  if (this != &other) {
    Close();
    FFd = other.FFd;
    other.FFd = -1;
  }
  return *this;
}

TestClient::~TestClient() { Close(); }

void TestClient::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

bool TestClient::Send(const Bytes& bytes) { return Send(bytes.data(), bytes.size()); }

bool TestClient::Send(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the test
    // process. A send may take only part of the bytes, hence the loop.
    ssize_t w = ::send(FFd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::optional<Bytes> TestClient::Read(size_t n, std::chrono::milliseconds limit) {
  // One deadline covers all pieces, so a peer that trickles bytes cannot stretch the limit. Bytes
  // already taken are dropped when the read fails, and the stream then no longer stands at a
  // packet's start.
  auto deadline = std::chrono::steady_clock::now() + limit;
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    pollfd pf{FFd, POLLIN, 0};
    if (PollUntil(&pf, 1, deadline) <= 0) return std::nullopt;
    ssize_t r = RetryInterrupted([&] { return ::recv(FFd, out.data() + got, n - got, 0); });
    if (r <= 0) return std::nullopt;
    got += static_cast<size_t>(r);
  }
  return out;
}

std::optional<Bytes> TestClient::ReadPacket(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto head = Read(8, limit);
  if (!head) return std::nullopt;
  // Bytes 4 to 7 hold the whole packet's size, lowest byte first: 14 00 00 00 is 20, so 12 bytes
  // follow the header.
  uint32_t size = (*head)[4] | (*head)[5] << 8 | (*head)[6] << 16 | static_cast<uint32_t>((*head)[7]) << 24;
  // A size below 8 would wrap around in the subtraction; the header is returned alone for the test
  // to judge.
  if (size < 8) return head;
  // The body gets only the time the header left over.
  auto body = Read(size - 8, std::chrono::milliseconds(LeftMs(deadline)));
  if (!body) return std::nullopt;
  head->insert(head->end(), body->begin(), body->end());
  return head;
}

bool TestClient::WaitClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  uint8_t buf[4096];
  for (;;) {
    pollfd pf{FFd, POLLIN, 0};
    if (PollUntil(&pf, 1, deadline) <= 0) return false;
    // An orderly close (0) and a reset (an error) both count as closed.
    if (RetryInterrupted([&] { return ::recv(FFd, buf, sizeof buf, 0); }) <= 0) return true;
  }
}

bool TestClient::Silent(std::chrono::milliseconds limit) {
  pollfd pf{FFd, POLLIN, 0};
  // A close makes the socket readable too, so it breaks the silence just as data does.
  return PollUntil(&pf, 1, std::chrono::steady_clock::now() + limit) == 0;
}

void TestClient::ShrinkReceiveBuffer() {
  // The kernel raises this to the smallest size it allows.
  int small = 1;
  ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

TestListener::TestListener(int backlog) {
  FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(FFd, backlog);
  // The bind was to port 0, so the number the kernel chose has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(FFd, reinterpret_cast<sockaddr*>(&addr), &len);
  FPort = ntohs(addr.sin_port);
}

TestListener::~TestListener() { ::close(FFd); }

TestClient TestListener::Accept(std::chrono::milliseconds limit) {
  pollfd pf{FFd, POLLIN, 0};
  // On a time-out the client returned has no descriptor, and IsOpen tells it apart.
  if (PollUntil(&pf, 1, std::chrono::steady_clock::now() + limit) <= 0) return TestClient();
  int fd = RetryInterrupted([&] { return ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC); });
  return fd < 0 ? TestClient() : TestClient::Adopt(fd);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The socket was neither listening nor connected, so closing it leaves no lingering connection
  // on the port.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace testing_support
