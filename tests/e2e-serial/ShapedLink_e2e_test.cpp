// A cut on a link slower than loopback: bytes the kernel has sent spend a
// while on their way, so a cut that judged its packets on a fixed wait would
// hand back packets that still arrive. Each packet written to a reader that
// is cut arrives whole or comes back, never both and never neither. The link
// is loopback in a network namespace of the test's own, the server's side
// shaped to 2 Mbit/s through a queue of 100 packets (about 0.6 s).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "server/Msg_SvrConst.h"
#include "server/RecipientPacket.h"
#include "support/Packets.h"
#include "support/ScriptedGateway.h"
#include "support/ShapedLink.h"
#include "tools/msgclient/ClientPackets.h"

using namespace testing_support;

namespace {

TBytes Schedule(const std::string& to, uint32_t number, size_t bytes) {
  TBytes p = msgclient::RecipientPacket(ILJUNG_WRITEDATA, layouts::Iljung,
                                        {std::string(bytes, 's'), ""}, to + "|");
  rec::PutU32(p.data(), layouts::Iljung.HeadSize, number);
  return p;
}

// Schedules of `bytes` every 5 ms for a reader that takes all it gets, until
// it is cut with the line given; then what arrived and what came back.
void ReaderCutOnAShapedLink(const std::string& budget, size_t bytes, const std::string& cutLine) {
  const int port = FreePort();
  std::string why;
  if (!EnterShapedLoopback(port, 2000, 100, why)) GTEST_SKIP() << "no shaped link here: " << why;
  ScriptedGateway gw(
      [&](ServerProcess& p) {
        if (!budget.empty()) p.SetEnv("QUILLET_CLIENT_MEMORY", budget);
      },
      port);
  TestClient reader = gw.Login("reader");

  std::set<uint32_t> arrived;
  std::thread reading([&] {
    for (;;) {
      auto p = reader.ReadPacket(std::chrono::seconds(30));
      if (!p) return;  // the cut
      if (U32At(*p, 0) == ILJUNG_WRITEDATA) arrived.insert(U32At(*p, layouts::Iljung.HeadSize));
    }
  });
  std::set<uint32_t> back;
  std::atomic<bool> reading_link{true};
  std::thread taking([&] {  // the gateway reads all along
    while (reading_link.load()) {
      auto p = gw.Link().ReadPacket(std::chrono::milliseconds(200));
      if (!p || U32At(*p, 0) != ILJUNG_WRITEDATA) continue;
      TListPlace place;
      if (LocateList(layouts::Iljung, p->data(), p->size(), place) &&
          ReadList(p->data(), place) == "reader||")
        back.insert(U32At(*p, layouts::Iljung.HeadSize));
    }
  });
  uint32_t sent = 0;
  for (; sent < 20000 && !gw.Process().WaitForLog(cutLine, std::chrono::milliseconds(0)); ++sent) {
    ASSERT_TRUE(gw.Link().Send(Schedule("reader", sent, bytes)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(gw.Process().WaitForLog(cutLine, std::chrono::seconds(30)));
  reading.join();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // what comes back has come
  reading_link = false;
  taking.join();

  ASSERT_FALSE(arrived.empty());
  ASSERT_FALSE(back.empty()) << "nothing came back: no packet was kept at the cut";
  // Never both.
  std::string both;
  for (uint32_t n : back)
    if (arrived.count(n)) both += " " + std::to_string(n);
  EXPECT_TRUE(both.empty()) << "arrived and came back:" << both;
  // Never neither: what arrived is the first schedules, what came back the
  // ones that follow them; written after the cut, a schedule is neither
  // written nor returned (its recipient's connection is closed), or comes
  // back as not found once the connection has gone.
  const uint32_t lastArrived = *arrived.rbegin();
  EXPECT_EQ(arrived.size(), lastArrived + 1u) << "a schedule before the last one that arrived is missing";
  uint32_t expect = lastArrived + 1;
  for (uint32_t n : back) {
    if (n != expect) break;  // the rest came back for a connection that had gone
    ++expect;
  }
  EXPECT_GT(expect, lastArrived + 1) << "the schedule after the last that arrived did not come back";
  std::printf("%zu arrived, %u came back as lost, %zu back in all, %u sent\n", arrived.size(),
              expect - lastArrived - 1, back.size(), sent);
}

}  // namespace

TEST(ShapedLinkE2E, ReaderCutForTheBudgetGetsEachPacketOrItComesBack) {
  ReaderCutOnAShapedLink(std::to_string(2 << 20), 5000,
                         "o Work : Client Memory Over Budget, Connection Close : UserID=reader");
}

TEST(ShapedLinkE2E, ReaderCutAtItsBoundGetsEachPacketOrItComesBack) {
  ReaderCutOnAShapedLink("", 64u << 10, "o Work : Send Backlog Full, Connection Close : UserID=reader");
}
