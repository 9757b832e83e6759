// A raw TCP peer for tests (a messenger client, or a gateway's side of one
// connection): connects to 127.0.0.1, writes bytes, reads with deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

class TestClient {
 public:
  TestClient() = default;
  // Connects to 127.0.0.1:port; raises std::runtime_error on failure. A
  // receive buffer given is set before the connection is made (set after,
  // with a client that never reads, the link can stall both ways in the
  // kernel, or creep along by retransmissions).
  explicit TestClient(int port, int receiveBuffer = 0);
  // Takes over a connected socket.
  static TestClient Adopt(int fd);
  TestClient(TestClient&& other) noexcept;
  TestClient& operator=(TestClient&& other) noexcept;
  ~TestClient();

  bool IsOpen() const { return FFd >= 0; }
  // Writes all bytes; false on failure.
  bool Send(const Bytes& bytes);
  bool Send(const void* data, size_t n);
  // Exactly n bytes within the limit, or nothing (time-out or close).
  std::optional<Bytes> Read(size_t n, std::chrono::milliseconds limit = 5s);
  // One packet: the 8-byte header, then Size - 8 bytes.
  std::optional<Bytes> ReadPacket(std::chrono::milliseconds limit = 5s);
  // True when the peer closes within the limit (bytes before it are dropped).
  bool WaitClosed(std::chrono::milliseconds limit = 5s);
  // True when nothing arrives within the limit.
  bool Silent(std::chrono::milliseconds limit);
  // Stops reading from the socket with a tiny receive buffer, for tests of
  // clients that do not take their data.
  void ShrinkReceiveBuffer();
  void Close();
  int Fd() const { return FFd; }

 private:
  int FFd = -1;
};

// A listening socket on 127.0.0.1 (a port the kernel picks), for tests that
// play the gateway's side of the link.
class TestListener {
 public:
  // backlog: connections the kernel keeps waiting for an accept.
  explicit TestListener(int backlog = 16);
  ~TestListener();
  int Port() const { return FPort; }
  // The next connection, or a closed client after the limit.
  TestClient Accept(std::chrono::milliseconds limit = 5s);

 private:
  int FFd = -1;
  int FPort = 0;
};

// Binds 127.0.0.1 on a port the kernel picks, and returns it (the socket is
// closed again, so the port is free for the caller).
int FreePort();

}  // namespace testing_support
