/*
 * Carries a connect or a poll past a signal, so that callers see only the final outcome.
 */
#include "RetryCalls.h"

namespace testing_support {

int ConnectRetrying(int fd, const sockaddr* addr, socklen_t len) {
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINTR) return -1;
  pollfd pf{fd, POLLOUT, 0};
  // The socket turns writable when the connect ends, whether it succeeded or failed; SO_ERROR then
  // tells which.
  if (RetryInterrupted([&] { return ::poll(&pf, 1, -1); }) < 0) return -1;
  int err = 0;
  socklen_t errLen = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return -1;
  if (err == 0) return 0;
  errno = err;
  return -1;
}

int PollUntil(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever, while 0 still looks once.
    const int rc = ::poll(fds, count, left.count() < 0 ? 0 : static_cast<int>(left.count()));
    if (!(rc < 0 && errno == EINTR)) return rc;
  }
}

}  // namespace testing_support
