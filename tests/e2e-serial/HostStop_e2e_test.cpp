// The host's stop request while many clients chat with each other, with the
// real program: nothing reaches a client after its logout notice, and every
// chat the server took reached its recipient before that notice or went back
// to the gateway, never both.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/HostChannel.h"
#include "platform/Text.h"
#include "server/Msg_SvrConst.h"
#include "server/RecipientPacket.h"
#include "support/RelayServer.h"
#include "tools/msgclient/ClientPackets.h"

using namespace testing_support;

namespace {

constexpr int kClients = 48;
constexpr uint32_t kMostChats = 200000;  // per client; the stop comes long before

std::string IdOf(int i) {
  char id[8];
  std::snprintf(id, sizeof id, "c%02d", i);
  return id;
}

// A chat's content: "<sender>:<number>".
std::string SenderOf(const std::string& content) { return content.substr(0, content.find(':')); }
std::string ContentOf(const TBytes& p) {
  if (p.size() < layouts::Chat.HeadSize) return "";
  const auto first = static_cast<size_t>(rec::GetI32(p.data(), 112));
  const auto length = static_cast<size_t>(rec::GetI32(p.data(), 116));
  const size_t at = layouts::Chat.HeadSize + first;
  if (at + length > p.size()) return "";
  return std::string(p.begin() + static_cast<ptrdiff_t>(at),
                     p.begin() + static_cast<ptrdiff_t>(at + length));
}

// One client: a thread that sends chats to the others until it has its
// logout notice, and one that reads until its connection ends.
struct TChatter {
  TestClient Link;
  std::atomic<bool> Noticed{false};
  std::atomic<uint32_t> Chats{0};  // chats it got before the notice, so far
  std::vector<std::string> Got;    // their contents (reader thread, then the test)
  std::vector<uint32_t> After;     // what it got after the notice: the codes
};

void ReadUntilTheEnd(TChatter& c) {
  for (int packets = 0; packets < 10000000; ++packets) {
    auto p = c.Link.ReadPacket(std::chrono::seconds(10));
    if (!p) break;  // the end of the connection
    const uint32_t cmd = U32At(*p, 0);
    if (c.Noticed.load()) {
      c.After.push_back(cmd);
    } else if (cmd == MSG_LOGOUT) {
      c.Noticed.store(true);
    } else if (cmd == CHAT_DATA) {
      c.Got.push_back(ContentOf(*p));
      ++c.Chats;
    }
  }
  c.Noticed.store(true);  // the end, too, stops its sender
}

// About one chat a millisecond, each to another client, until the notice.
void ChatUntilTheNotice(TChatter& c, int self) {
  const std::string from = IdOf(self);
  for (uint32_t n = 0; n < kMostChats && !c.Noticed.load(); ++n) {
    const std::string to = IdOf((self + 1 + static_cast<int>(n % (kClients - 1))) % kClients);
    const TBytes chat = msgclient::RecipientPacket(CHAT_DATA, layouts::Chat,
                                                   {"room|" + from, from + ":" + std::to_string(n)},
                                                   to + "|");
    if (!c.Link.Send(chat)) return;
    if (n % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

TEST(HostStopE2E, NothingReachesAClientAfterItsNoticeAndEveryChatArrivesBeforeItOrGoesBack) {
  RelayServer relay;
  std::vector<std::unique_ptr<TChatter>> chatters;
  for (int i = 0; i < kClients; ++i) {
    chatters.push_back(std::make_unique<TChatter>());
    chatters.back()->Link = relay.Login(IdOf(i));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back(ReadUntilTheEnd, std::ref(*chatters[i]));
    threads.emplace_back(ChatUntilTheNotice, std::ref(*chatters[i]), i);
  }
  // Every client busy, then the stop.
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& c : chatters)
      if (c->Chats.load() < 20) return false;
    return true;
  }, std::chrono::seconds(30)));
  EXPECT_EQ(plat::SendCopyData(relay.Process().Pid(), 0, COPYDATA_STOP_SERVER, ""), 0);
  for (std::thread& t : threads) t.join();
  auto answer = relay.Host().WaitFor(plat::WM_COPYDATA);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->LParam, COPYDATA_STOP_RESULT);
  ASSERT_EQ(answer->Data.size(), 4u);
  EXPECT_EQ(rec::GetI32(reinterpret_cast<const uint8_t*>(answer->Data.data()), 0), 1);

  int late = 0;
  for (const auto& c : chatters)
    if (!c->After.empty()) ++late;
  EXPECT_EQ(late, 0) << "clients of " << kClients << " got packets after their notice";

  // Which chats the server took from each sender: the first of them, as many
  // as it logged.
  std::map<std::string, std::set<std::string>> reached;  // by sender: contents
  for (const auto& c : chatters)
    for (const std::string& content : c->Got) reached[SenderOf(content)].insert(content);
  std::map<std::string, std::vector<std::string>> back;  // by sender: contents
  auto taken = [&](const std::string& log, int i) {
    const std::string line = plat::Cp949("AMOUNT DATA,채팅,") + IdOf(i) + ",";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  // The returns go to the gateway one at a time, once its queue is empty.
  size_t expected = 0, accounted = 0;
  for (int round = 0; round < 150; ++round) {
    const std::string log = relay.Log();
    back.clear();
    for (const TBytes& p : relay.Gateway().Received(relay.Session()))
      if (U32At(p, 0) == CHAT_DATA) {
        const std::string content = ContentOf(p);
        back[SenderOf(content)].push_back(content);
      }
    expected = accounted = 0;
    for (int i = 0; i < kClients; ++i) {
      expected += taken(log, i);
      accounted += reached[IdOf(i)].size() + back[IdOf(i)].size();
    }
    if (accounted >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(accounted, expected);

  const std::string log = relay.Log();
  size_t lost = 0, twice = 0;
  for (int i = 0; i < kClients; ++i) {
    const std::string from = IdOf(i);
    const size_t took = taken(log, i);
    std::set<std::string> returned;
    for (const std::string& content : back[from]) {
      EXPECT_TRUE(returned.insert(content).second) << content << " went back twice";
      if (reached[from].count(content)) ++twice;
    }
    for (size_t n = 0; n < took; ++n) {
      const std::string content = from + ":" + std::to_string(n);
      if (reached[from].count(content) || returned.count(content)) continue;
      if (++lost <= 3)
        ADD_FAILURE() << content << " neither arrived before the notice nor went back";
    }
  }
  EXPECT_EQ(lost, 0u) << "chats taken that neither arrived before the notice nor went back";
  EXPECT_EQ(twice, 0u) << "chats that arrived and went back";
  EXPECT_GT(expected, static_cast<size_t>(kClients) * 20);
  EXPECT_EQ(relay.Process().Stderr().find("Sanitizer"), std::string::npos);
}
