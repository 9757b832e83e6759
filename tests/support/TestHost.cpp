#include "TestHost.h"

#include <unistd.h>

#include <atomic>

namespace testing_support {
namespace {

plat::HWND FreshHandle() {
  // Far above process IDs, different for every host of this test process.
  static std::atomic<int> next{0};
  return static_cast<plat::HWND>(1000000000 + (::getpid() % 100000) * 100 + next++ % 100);
}

}  // namespace

TestHost::TestHost(plat::HWND handle) {
  FChannel.Open(handle ? handle : FreshHandle(), [this](const plat::TMessage& m) {
    std::function<int64_t(const plat::TMessage&)> reply;
    {
      std::lock_guard<std::mutex> g(FLock);
      FMessages.push_back(m);
      reply = FReply;
      FArrived.notify_all();
    }
    return reply ? reply(m) : 0;
  });
}

TestHost::~TestHost() { FChannel.Close(); }

std::optional<plat::TMessage> TestHost::WaitFor(uint32_t msg, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(FLock);
  std::optional<plat::TMessage> found;
  FArrived.wait_for(g, limit, [&] {
    FTaken.resize(FMessages.size(), false);
    for (size_t i = 0; i < FMessages.size(); ++i) {
      if (FMessages[i].Msg == msg && !FTaken[i]) {
        found = FMessages[i];
        FTaken[i] = true;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<plat::TMessage> TestHost::Messages() {
  std::lock_guard<std::mutex> g(FLock);
  return FMessages;
}

void TestHost::SetReply(std::function<int64_t(const plat::TMessage&)> reply) {
  std::lock_guard<std::mutex> g(FLock);
  FReply = std::move(reply);
}

}  // namespace testing_support
