// A value a client chose costs the system log a bounded line, whatever its
// size: the log grows by kilobytes, the server's memory comes back once the
// line is written, and other clients are answered as promptly as ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "server/Msg_SvrConst.h"
#include "support/RelayServer.h"
#include "tools/msgclient/ClientPackets.h"

using namespace testing_support;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A message whose recipient list is 4 MiB of control bytes and its "|" (one
// recipient, each byte escaped to four in the log) made a receipt line of
// 16 MiB, which the log view kept after the client had left. Now the line
// shows the list's first bytes and its length.
TEST(LogBoundsE2E, HugeRecipientListCostsTheLogKilobytesAndNobodyTime) {
  RelayServer relay;
  TestClient other = relay.Login("other");
  TestClient big = relay.Login("big");
  ASSERT_TRUE(relay.WaitForLog("|big|"));
  const pid_t pid = relay.Process().Pid();
  const size_t logBefore = relay.Process().SystemLogBytes();
  const long memoryBefore = ResidentKb(pid);
  ASSERT_GT(memoryBefore, 0);

  // Meanwhile the other client sends a small message every few milliseconds,
  // each acknowledged before the next; its slowest acknowledgement is kept.
  std::atomic<bool> stop{false};
  std::atomic<long> slowestMs{0};
  std::atomic<int> acks{0};
  std::thread meanwhile([&] {
    const TBytes small = msgclient::MessagePacket("other", "hello", {"someone"});
    for (int i = 0; i < 10000 && !stop.load(); ++i) {
      const auto sent = steady_clock::now();
      if (!other.Send(small)) return;
      auto ack = other.Read(8, std::chrono::seconds(5));
      const long ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - sent).count();
      slowestMs.store(std::max(slowestMs.load(), ms));
      if (!ack || U32At(*ack, 0) != MSG_ACK) return;
      ++acks;
      std::this_thread::sleep_for(milliseconds(5));  // a pace, not a wait
    }
  });

  struct Joined {  // the thread ends with the test, failed or not
    std::atomic<bool>& Stop;
    std::thread& Thread;
    ~Joined() {
      Stop = true;
      if (Thread.joinable()) Thread.join();
    }
  } joined{stop, meanwhile};

  // DEL first: the blanks and lower control bytes at a list's ends do not
  // count, so a list of them alone names nobody and is not logged.
  const std::string list = "\x7F" + std::string((4u << 20) - 2, '\x01');
  ASSERT_TRUE(big.Send(msgclient::MessagePacket("big", "hi", {list})));
  auto ack = big.Read(8, std::chrono::seconds(10));
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(U32At(*ack, 0), MSG_ACK);
  ASSERT_TRUE(relay.WaitForLog("메시지 수신 - Send ID : big,  SRC SIZE["));
  ASSERT_TRUE(relay.WaitForLog("AMOUNT DATA,메시지,big,,"));
  const size_t grown = relay.Process().SystemLogBytes() - logBefore;
  std::string shown = "메시지 수신 - Send ID : big,  Recv ID : \\x7F";
  for (int i = 1; i < 256; ++i) shown += "\\x01";
  EXPECT_EQ(relay.CountInLog(shown + "...(4194303 bytes)\r\n"), 1u);

  // The client leaves; the memory its lines took goes back. What stays: the
  // 4 MiB of packet chunks kept for the next large packets, and some slack
  // the allocator keeps.
  big.Close();
  long left = 0;
  const bool back = WaitUntil(
      [&] {
        left = ResidentKb(pid) - memoryBefore;
        return left <= 8 * 1024;
      },
      std::chrono::seconds(5));

  const int acksBefore = acks.load();
  ASSERT_TRUE(WaitUntil([&] { return acks.load() > acksBefore; }));
  stop = true;
  meanwhile.join();

  std::printf("log grew by %zu bytes; %ld KiB left; %d acknowledgements, slowest %ld ms\n", grown,
              left, acks.load(), slowestMs.load());
  // The other client's lines count too, about 200 bytes a message.
  EXPECT_LT(grown, 64u * 1024 + static_cast<size_t>(acks.load()) * 256);
  if (!kFreedMemoryLingers) {
    EXPECT_TRUE(back) << left << " KiB still held";
  }
  EXPECT_LT(slowestMs.load(), 200);
}
