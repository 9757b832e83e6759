// Throughput of the client-to-gateway path: clients log in to the real
// server and send messages as fast as their acknowledgements come back; the
// simulated gateway counts what arrives. 127.0.0.1 only; bounded by count.
//
//   relay_bench [clients] [messages per client] [window]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "server/Msg_SvrConst.h"
#include "support/RelayServer.h"
#include "tools/msgclient/ClientPackets.h"

using namespace testing_support;

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 8;
  const int perClient = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int window = argc > 3 ? std::atoi(argv[3]) : 32;  // messages in flight per client

  RelayServer relay;
  std::vector<TestClient> conns;
  for (int c = 0; c < clients; ++c) conns.push_back(relay.Login("bench" + std::to_string(c)));

  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      TBytes message = msgclient::MessagePacket("bench" + std::to_string(c), "hello there",
                                                {"nobody" + std::to_string(c)});
      int sent = 0, acked = 0;
      while (acked < perClient) {
        while (sent < perClient && sent - acked < window) {
          conns[c].Send(message);
          ++sent;
        }
        if (!conns[c].Read(8, std::chrono::seconds(30))) {
          std::fprintf(stderr, "client %d: no acknowledgement after %d\n", c, acked);
          return;
        }
        ++acked;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const size_t total = static_cast<size_t>(clients) * perClient;
  bool all = WaitUntil([&] { return relay.Gateway().Received(0).size() >= total + 1 + clients; },
                       std::chrono::seconds(60));
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d clients x %d messages: %.0f messages/s end to end%s\n", clients, perClient,
              total / seconds, all ? "" : " (not all reached the gateway)");
  return all ? 0 : 1;
}
