// Fuzz target for the client link: each input is the whole byte stream of
// one client connection (logins, messages, chats, file data, anything),
// sent to the real listener, after which the client closes its side. The
// server must stay sound: no crash, no sanitizer report, no hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FuzzServer.h"
#include "platform/Application.h"
#include "support/RetryCalls.h"
#include "support/TestClient.h"

namespace {

// A connection from a source address of its own among 127.0.0.2 to
// 127.0.0.251, so that the many closed connections waiting out their time
// never use up one address's ports.
testing_support::TestClient Connect(int port) {
  static uint32_t next = 0;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000002 + next++ % 250);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      testing_support::ConnectRetrying(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("fuzz client connect");
    std::abort();
  }
  return testing_support::TestClient::Adopt(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& server = fuzzing::FuzzServer::Get().Server();
  testing_support::TestClient client = Connect(server.ListenPort());
  client.Send(data, size);
  ::shutdown(client.Fd(), SHUT_WR);
  // The server reads to the end of the stream, then closes its side.
  client.WaitClosed(std::chrono::seconds(5));
  // The log view's work waits for the main thread, which this one is.
  plat::Application.ProcessMessages();
  return 0;
}
