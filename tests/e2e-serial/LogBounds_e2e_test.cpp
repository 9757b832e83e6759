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
// shows the list's first bytes that fit the width as written, and its length.
TEST(LogBoundsE2E, HugeRecipientListCostsTheLogKilobytesAndNobodyTime) {
  RelayServer relay;
  TestClient other = relay.Login("other");
  TestClient big = relay.Login("big");
  ASSERT_TRUE(relay.WaitForLog("|big|"));
  const pid_t pid = relay.Process().Pid();

  // Meanwhile the other client sends a small message every few milliseconds,
  // each acknowledged before the next. Its slowest acknowledgement is kept
  // for each stretch: a control stretch first, then while the big list is
  // handled and logged (an acknowledgement that spans both counts for the
  // second).
  std::atomic<bool> stop{false};
  std::atomic<int> stretch{0};
  std::atomic<long> slowestMs[2] = {0, 0};
  std::atomic<int> acks{0};
  std::thread meanwhile([&] {
    const TBytes small = msgclient::MessagePacket("other", "hello", {"someone"});
    for (int i = 0; i < 10000 && !stop.load(); ++i) {
      const int sentIn = stretch.load();
      const auto sent = steady_clock::now();
      if (!other.Send(small)) return;
      auto ack = other.Read(8, std::chrono::seconds(5));
      const long ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - sent).count();
      std::atomic<long>& slowest = slowestMs[std::max(sentIn, stretch.load())];
      slowest.store(std::max(slowest.load(), ms));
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

  // The control: fifty acknowledgements on the same server and machine,
  // before the big list.
  ASSERT_TRUE(WaitUntil([&] { return acks.load() >= 50; }, std::chrono::seconds(30)));
  const int controlAcks = acks.load();
  const size_t logBefore = relay.Process().SystemLogBytes();
  const long memoryBefore = ResidentKb(pid);
  ASSERT_GT(memoryBefore, 0);
  stretch = 1;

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
  // Four bytes a control byte as written: 64 of them fill the value's width.
  std::string shown = "메시지 수신 - Send ID : big,  Recv ID : \\x7F";
  for (int i = 1; i < 64; ++i) shown += "\\x01";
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

  const long control = slowestMs[0].load(), slowest = slowestMs[1].load();
  std::printf("log grew by %zu bytes; %ld KiB left; acknowledgements: %d, slowest %ld ms, then "
              "%d with the big list, slowest %ld ms\n",
              grown, left, controlAcks, control, acks.load() - controlAcks, slowest);
  // The other client's lines count too, about 200 bytes a message.
  EXPECT_LT(grown, 64u * 1024 + static_cast<size_t>(acks.load() - controlAcks) * 256);
  if (!kFreedMemoryLingers) {
    EXPECT_TRUE(back) << left << " KiB still held";
  }
  // A log that held the other client up would do so for seconds, the 4 MiB
  // line escaped and handed through the writer and the view. A loaded
  // machine (a sanitizer build, other tests) slows every acknowledgement,
  // the control's too, and now and then one by a scheduling delay of its own:
  // the bound is the larger of a second and ten times the control's slowest.
  EXPECT_LT(slowest, std::max(1000L, 10 * control)) << "control's slowest " << control << " ms";
}
