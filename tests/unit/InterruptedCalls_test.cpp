// The test tools' socket calls carry on when a signal interrupts them, as
// the fuzzer's timer does every few seconds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "support/RetryCalls.h"
#include "support/ServerProcess.h"
#include "support/TestClient.h"

using namespace testing_support;

namespace {

void Noticed(int) {}

// A handler for SIGUSR2 without SA_RESTART while the object lives: a
// blocking call that the signal reaches fails with EINTR.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction act {};
    act.sa_handler = Noticed;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    ::sigaction(SIGUSR2, &act, &FOld);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR2, &FOld, nullptr); }

 private:
  struct sigaction FOld {};
};

// The system call thread tid is blocked in, or -1 (running, or unknown).
long BlockedIn(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  in >> first;
  return !first.empty() && std::isdigit(static_cast<unsigned char>(first[0])) ? std::stol(first)
                                                                                : -1;
}

bool IsPoll(long nr) {
#ifdef SYS_poll
  if (nr == SYS_poll) return true;
#endif
  return nr == SYS_ppoll;
}

}  // namespace

// A connect that waits for room in a full accept queue is interrupted twice
// (in connect itself, then in the wait for its outcome) and still ends
// connected once the queue has room.
TEST(InterruptedCalls, ConnectCarriesOnAfterSignals) {
  InterruptingSignal signal;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 holds one connection; the SYN of the next is dropped
  // until the queue has room, and its connect waits.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  TestClient queued(ntohs(addr.sin_port));

  std::atomic<pid_t> tid{0};
  std::atomic<int> result{-2};
  std::atomic<int> error{0};
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::thread connecting([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    result = ConnectRetrying(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    error = errno;
  });
  const bool inConnect = WaitUntil([&] { return tid && BlockedIn(tid) == SYS_connect; });
  if (inConnect) {
    ::pthread_kill(connecting.native_handle(), SIGUSR2);
    // Interrupted, it either failed (and ended) or waits for the outcome.
    WaitUntil([&] { return result.load() != -2 || IsPoll(BlockedIn(tid)); });
    if (result.load() == -2) ::pthread_kill(connecting.native_handle(), SIGUSR2);
  }
  // Room in the queue: the next SYN (about a second on) gets through.
  const int taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  connecting.join();
  EXPECT_TRUE(inConnect);
  EXPECT_EQ(result.load(), 0) << "errno " << error.load();
  ::close(fd);
  ::close(taken);
  ::close(listener);
}
