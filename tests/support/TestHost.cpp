#include "TestHost.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "RetryCalls.h"

namespace testing_support {
namespace {

plat::HWND FreshHandle() {
  // Far above process IDs, different for every host of this test process.
  static std::atomic<int> next{0};
  return static_cast<plat::HWND>(1000000000 + (::getpid() % 100000) * 100 + next++ % 100);
}

}  // namespace

TestHost::TestHost(plat::HWND handle) {
  FChannel.Open(handle ? handle : FreshHandle(),
                [this](plat::TMessage&& m, plat::THostChannel::TReply answer) {
                  std::lock_guard<std::mutex> g(FLock);
                  FMessages.push_back(m);
                  FArrived.notify_all();
                  if (!FReply) {
                    answer.Answer(0);
                    return;
                  }
                  FRepliers.emplace_back([reply = FReply, m = std::move(m), answer] {
                    answer.Answer(reply(m));
                  });
                });
}

TestHost::~TestHost() {
  FChannel.Close();  // no replier starts after this
  for (std::thread& t : FRepliers) t.join();
}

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

std::optional<int64_t> SendWithin(plat::HWND h, uint32_t msg, std::chrono::milliseconds limit,
                                  int64_t lParam, const std::string& data) {
  const std::string path = plat::WindowDirectory() + "/" + std::to_string(h);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<int64_t> result;
  // msg, wParam 0, lParam, the data's length, the data
  std::string request(24, '\0');
  for (int i = 0; i < 4; ++i) request[i] = static_cast<char>(msg >> (8 * i));
  for (int i = 0; i < 8; ++i)
    request[12 + i] = static_cast<char>(static_cast<uint64_t>(lParam) >> (8 * i));
  for (int i = 0; i < 4; ++i) request[20 + i] = static_cast<char>(data.size() >> (8 * i));
  request += data;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t sent = 0;
  if (ConnectRetrying(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    while (sent < request.size()) {
      ssize_t n = RetryInterrupted(
          [&] { return ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL); });
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  if (sent == request.size()) {
    unsigned char reply[8];
    size_t got = 0;
    while (got < sizeof reply) {
      pollfd p{fd, POLLIN, 0};
      if (PollUntil(&p, 1, deadline) <= 0) break;
      ssize_t n = RetryInterrupted([&] { return ::recv(fd, reply + got, sizeof reply - got, 0); });
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == sizeof reply) {
      uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(reply[i]) << (8 * i);
      result = static_cast<int64_t>(v);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace testing_support
