// Local relay and gateway delivery at once, to one recipient and to users who
// come and go meanwhile. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "server/Msg_SvrConst.h"
#include "support/InProcessServer.h"
#include "support/Recipients.h"
#include "support/ServerProcess.h"
#include "tools/msgclient/ClientPackets.h"

using namespace testing_support;

// Builds one distinct packet per sender plus two gateway packets and counts how many copies of
// each the recipient must get. Sender threads write through their own connections while another
// thread calls the form's delivery methods directly, and a third keeps logging users in and out.
// The main thread reads meanwhile and ticks each packet off by its exact bytes, so torn or mixed
// writes match nothing.
TEST(Concurrency, ManySendersAndTheDispatcherWriteWholePacketsToOneRecipient) {
  InProcessServer server;
  server.StartListener();
  TMainForm& form = server.Form();
  TestClient recipient = server.LoggedInClient("R");

  // Every list also names users who log in and leave all the while, so
  // look-ups and writes race with connections that end.
  const std::string others = "t0|t1|t2|ghost|";
  constexpr int kSenders = 6, kEach = 100, kFromGateway = 150;
  std::vector<TestClient> senders;
  std::vector<TBytes> packets;
  for (int k = 0; k < kSenders; ++k) {
    senders.push_back(server.LoggedInClient("s" + std::to_string(k)));
    // Length and letter both depend on k, so no two senders share a key in the expected map.
    const std::string content(20 + k, static_cast<char>('a' + k));
    packets.push_back(k % 2 == 0 ? msgclient::RecipientPacket(CHAT_DATA, layouts::Chat,
                                                              {"entry", content}, "R|" + others)
                                 : Stamped(MSG_6001, layouts::Msg6001, {content}, "R|" + others));
  }
  const TBytes message = Stamped(MSG_WRITEDATA, layouts::WriteData, {"m", "", ""}, "R|t0|");
  const TBytes chat = Stamped(CHAT_DATA_2010, layouts::Chat, {"e", "c"}, "R|t1|ghost|");

  std::map<TBytes, int> expected;
  for (const TBytes& p : packets) expected[p] += kEach;
  // The gateway message arrives with its list cut to the recipient alone, while the 2010 chat is
  // expected byte for byte as sent.
  expected[RebuiltAs(message, layouts::WriteData, "R|")] += kFromGateway;
  expected[chat] += kFromGateway;

  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int n = 0; !stop.load(); ++n) {
      // An exception leaving the thread function would terminate the whole test program.
      try {
        TestClient t(server.ListenPort());
        t.Send(LoginPacket("t" + std::to_string(n % 3), "N"));
        t.Read(TLoginPacket::SizeOf, std::chrono::seconds(5));
      } catch (const std::exception&) {
      }
    }
  });
  std::vector<std::thread> threads;
  for (int k = 0; k < kSenders; ++k)
    threads.emplace_back([&, k] {
      for (int i = 0; i < kEach; ++i)
        senders[static_cast<size_t>(k)].Send(packets[static_cast<size_t>(k)]);
    });
  threads.emplace_back([&] {
    TSuspectCell cell;
    for (int i = 0; i < kFromGateway; ++i) {
      form.DeliverWriteData(message.data(), TPacketHeader::Read(message.data()), &cell);
      form.DeliverChatData(chat.data(), TPacketHeader::Read(chat.data()), &cell);
    }
    EXPECT_TRUE(cell.Waiting().empty());
  });

  // 6 * 100 + 2 * 150 = 900 packets.
  const int total = kSenders * kEach + 2 * kFromGateway;
  for (int n = 0; n < total; ++n) {
    auto packet = recipient.ReadPacket(std::chrono::seconds(20));
    ASSERT_TRUE(packet.has_value()) << "after " << n << " packets";
    auto it = expected.find(*packet);
    ASSERT_NE(it, expected.end()) << "packet " << n << " is none of those sent";
    --it->second;
  }
  for (std::thread& t : threads) t.join();
  // Stopped only after the writers are joined, so logins and departures overlap every delivery.
  stop.store(true);
  churn.join();
  // A doubled packet leaves -1 here and some other count above zero.
  for (const auto& [packet, left] : expected) EXPECT_EQ(left, 0) << rec::GetU32(packet.data(), 0);
  // The loop stops at 900, so a surplus packet would show only here.
  EXPECT_TRUE(recipient.Silent(std::chrono::milliseconds(100)));
}
