// Socket calls of the test tools that a signal may interrupt (the fuzzer's
// timer, a test's own signal): each is carried on after the interruption
// instead of failing the tool.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace testing_support {

// connect() on a blocking socket. An interrupted connect goes on in the
// background, and calling it again is not portable: its outcome is waited
// for instead. 0, or -1 with errno set.
int ConnectRetrying(int fd, const sockaddr* addr, socklen_t len);

// poll() until an event or the deadline; an interruption polls again for the
// time left. As poll: the count of ready descriptors, 0 at the deadline, -1.
int PollUntil(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline);

// Calls call() again while it fails with EINTR (recv, send, accept4).
template <class Call>
auto RetryInterrupted(Call call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

}  // namespace testing_support
