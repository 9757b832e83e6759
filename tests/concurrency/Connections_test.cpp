// Many threads at once on the connection list and on single connections.
// Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "platform/IdTCPServer.h"
#include "server/Msg_SvrConst.h"
#include "support/InProcessServer.h"
#include "support/ServerProcess.h"

using namespace testing_support;

TEST(Concurrency, PacketsOfManyWritersNeverInterleave) {
  plat::TIdTCPServer server;
  server.Bindings.push_back({"127.0.0.1", 0});
  std::atomic<plat::TIdPeerThread*> accepted{nullptr};
  std::atomic<bool> done{false};
  server.OnConnect = [&](plat::TIdPeerThread& t) { accepted.store(&t); };
  server.OnExecute = [&](plat::TIdPeerThread& t) {
    // Keep the connection's own thread reading, as in the server.
    uint8_t b;
    try {
      t.Connection().ReadBuffer(&b, 1, 50);
    } catch (const plat::EIdReadTimeout&) {
    }
    if (done.load()) t.Connection().Disconnect();
  };
  server.SetActive(true);
  TestClient client(server.BoundPort());
  ASSERT_TRUE(WaitUntil([&] { return accepted.load() != nullptr; }));
  plat::TIdPeerThreadRef peer;  // held, as every writer of a connection holds it
  {
    std::lock_guard<std::mutex> g(server.Threads().FLock);
    peer = server.Threads().Items.front();
  }
  plat::TIdTCPConnection& connection = peer->Connection();

  // Each packet: header, then its writer's number repeated; sizes vary so
  // that partial sends happen, and all of them together stay within what a
  // connection's backlog may hold.
  constexpr int kWriters = 8, kPackets = 100;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 random(static_cast<unsigned>(w));
      for (int i = 0; i < kPackets; ++i) {
        uint32_t size = 8 + random() % 30000;
        TBytes packet(size, static_cast<uint8_t>(w));
        TPacketHeader{static_cast<uint32_t>(7000 + w), size}.Write(packet.data());
        connection.WriteBuffer(packet.data(), packet.size());
      }
    });
  }
  std::vector<int> seen(kWriters, 0);
  for (int n = 0; n < kWriters * kPackets; ++n) {
    auto packet = client.ReadPacket(std::chrono::seconds(20));
    ASSERT_TRUE(packet.has_value()) << "after " << n << " packets";
    int w = static_cast<int>(U32At(*packet, 0)) - 7000;
    ASSERT_GE(w, 0);
    ASSERT_LT(w, kWriters);
    for (size_t i = 8; i < packet->size(); ++i) ASSERT_EQ((*packet)[i], w) << "packet " << n;
    ++seen[static_cast<size_t>(w)];
  }
  for (std::thread& t : writers) t.join();
  for (int count : seen) EXPECT_EQ(count, kPackets);
  done.store(true);
}

TEST(Concurrency, ClientsComeAndGoWhileBroadcastsAndLookUpsRun) {
  InProcessServer server;
  server.StartListener();
  TMainForm& form = server.Form();
  std::atomic<bool> stop{false};

  std::thread broadcaster([&] {
    Bytes packet = HeaderPacket(DB_BUDDYCHANGE, 28);
    packet.resize(28, 1);
    while (!stop.load()) {
      form.BroadcastCopy(packet.data(), 28, nullptr);
      form.BroadcastBuffer(packet.data(), 28, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread looker([&] {
    std::mt19937 random(3);
    while (!stop.load()) {
      TIdPeerThreadRef peer = form.FindPeer(*form.FPeerList, "c" + std::to_string(random() % 300));
      if (peer && peer->Connection().Connected()) {
        Bytes ping = HeaderPacket(MSG_PINGREPLY);
        try {
          peer->Connection().WriteBuffer(ping.data(), ping.size());
        } catch (const std::exception&) {
        }
      }
    }
  });

  // Waves of clients: log in, send a state report, leave; some never log in.
  constexpr int kClients = 300;
  std::vector<std::thread> clients;
  std::atomic<int> loggedIn{0};
  for (int wave = 0; wave < 6; ++wave) {
    for (int i = wave; i < kClients; i += 6) {
      clients.emplace_back([&, i] {
        try {
          TestClient c(server.ListenPort());
          if (i % 7 == 0) return;  // connects and leaves
          c.Send(LoginPacket("c" + std::to_string(i), "N"));
          if (c.Read(88, std::chrono::seconds(20))) ++loggedIn;
          c.Send(HeaderPacket(MSG_PING));
        } catch (const std::exception&) {
        }
      });
    }
  }
  for (std::thread& t : clients) t.join();
  stop.store(true);
  broadcaster.join();
  looker.join();
  EXPECT_EQ(loggedIn.load(), kClients - (kClients + 6) / 7);
  EXPECT_TRUE(server.WaitForConnections(0, std::chrono::seconds(30)));
}

TEST(Concurrency, ListenerStartedAgainWhileClientsLogIn) {
  InProcessServer server;
  server.StartListener();
  std::atomic<bool> stop{false};
  std::atomic<int> loggedIn{0};
  std::thread clients([&] {
    for (int i = 0; !stop.load() && i < 200; ++i) {
      try {
        TestClient c(server.ListenPort());
        c.Send(LoginPacket("s" + std::to_string(i), "N"));
        if (c.Read(88, std::chrono::seconds(10))) ++loggedIn;
      } catch (const std::exception&) {
      }
    }
  });
  // The gateway may send its start command again before any reconnection:
  // the running listener and the connection list stay as they are.
  for (int start = 0; start < 20; ++start) {
    ASSERT_TRUE(WaitUntil([&] { return loggedIn.load() > start; }));
    server.StartListener();
  }
  stop.store(true);
  clients.join();
  EXPECT_TRUE(server.Form().TCP_MsgServer.Active());
  EXPECT_EQ(server.Form().FPeerList, &server.Form().TCP_MsgServer.Threads());
  EXPECT_TRUE(server.WaitForConnections(0, std::chrono::seconds(30)));
}
