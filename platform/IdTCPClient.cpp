/*
 * Makes the client's TCP link and hands it to the threads that use it. Connect gives look-up and
 * socket work to a detached thread, waits for the outcome up to a deadline, then publishes a new
 * connection object under FLock and raises FGeneration. Readers and writers take a shared copy of
 * that object and work on it outside the lock, so a reconnect can replace it without pulling it
 * from under them. Refresh compares the generation first, to skip the lock while nothing changed.
 */
#include "IdTCPClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <thread>

#include "Application.h"
#include "Clock.h"

namespace plat {
namespace {

// One attempt on one address; the fd on success, -1 and err otherwise.
int TryConnect(const addrinfo* ai, int64_t timeoutMs, int& err, bool& timedOut) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      err = errno;
      ::close(fd);
      return -1;
    }
    if (!TheClock().WaitWritable(fd, timeoutMs)) {
      timedOut = true;
      ::close(fd);
      return -1;
    }
    // Writable means only that the attempt ended, in success or failure; SO_ERROR tells which, 0
    // being connected.
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      ::close(fd);
      return -1;
    }
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The look-up and the connect within one deadline (monotonic ms); the
// connected socket, or raises.
int ResolveAndConnect(const std::string& host, int port, int64_t deadline) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) throw EIdException(std::string("Host not found: ") + ::gai_strerror(rc));
  int err = ECONNREFUSED;
  bool timedOut = false;
  int fd = -1;
  for (const addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
    // The addresses share one deadline: with 5000 ms in all and 1200 spent on the look-up, the
    // first gets 3800 and the next whatever that leaves.
    int64_t left = deadline - TheClock().MonotonicMs();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    fd = TryConnect(ai, left, err, timedOut);
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    if (timedOut) throw EIdConnectTimeout();
    throw EIdSocketError(err);
  }
  return fd;
}

// One Connect's attempt, shared by the caller and the thread that makes it;
// a caller that gives up leaves it to that thread, which then closes what it
// made.
struct TConnectAttempt {
  std::mutex Lock;
  std::condition_variable Finished;
  // Atomic because the main thread's wait tests it without Lock.
  std::atomic<bool> Done{false};
  bool Abandoned = false;    // Lock
  int Fd = -1;               // Lock
  std::exception_ptr Error;  // Lock
};

}  // namespace

void TIdTCPClient::Connect(int64_t timeoutMs) {
  // The old link is dropped before the port check, so a bad port ends it too. After a failure the
  // old, disconnected object stays current.
  Disconnect();
  // Anything else would be cut to 16 bits on its way to the socket.
  if (Port < 1 || Port > 65535) throw EIdSocketError(EINVAL);
  const int64_t deadline = TheClock().MonotonicMs() + timeoutMs;
  auto attempt = std::make_shared<TConnectAttempt>();
  // Works on copies of Host and Port and shares the attempt, touching no member of the client,
  // since it may outlive this call.
  std::thread([attempt, host = Host, port = Port, deadline] {
    int fd = -1;
    std::exception_ptr error;
    try {
      fd = ResolveAndConnect(host, port, deadline);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> g(attempt->Lock);
    // Abandoned and Done are set under the same Lock, so exactly one side ends up owning the
    // descriptor.
    if (attempt->Abandoned) {
      if (fd >= 0) ::close(fd);
      return;
    }
    attempt->Fd = fd;
    attempt->Error = error;
    attempt->Done.store(true);
    attempt->Finished.notify_all();
    Application.Wake();  // a main thread waiting below
  }).detach();

  // getaddrinfo takes no time limit, so this wait is what holds the caller to the deadline during
  // a slow look-up.
  const int64_t left = deadline - TheClock().MonotonicMs();
  if (Application.IsMainThread()) {
    Application.ProcessMessagesUntil([&] { return attempt->Done.load(); }, left);
  } else {
    std::unique_lock<std::mutex> g(attempt->Lock);
    TheClock().WaitFor(g, attempt->Finished, left, [&] { return attempt->Done.load(); });
  }
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(attempt->Lock);
    // Tested again under Lock: an attempt that finished just after the wait ran out is still
    // accepted.
    if (!attempt->Done.load()) {
      attempt->Abandoned = true;
      throw EIdConnectTimeout();
    }
    if (attempt->Error) std::rethrow_exception(attempt->Error);
    fd = attempt->Fd;
  }
  auto connection = std::make_shared<TIdTCPConnection>(fd);
  std::lock_guard<std::mutex> g(FLock);
  FConnection = std::move(connection);
  FGeneration.fetch_add(1, std::memory_order_release);
}

void TIdTCPClient::Refresh(std::shared_ptr<TIdTCPConnection>& link, uint64_t& seen) const {
  uint64_t now = FGeneration.load(std::memory_order_acquire);
  if (now == seen && link) return;
  std::lock_guard<std::mutex> g(FLock);
  link = FConnection;
  // Relaxed is enough here, as the counter is raised only under FLock and so matches the link just
  // copied.
  seen = FGeneration.load(std::memory_order_relaxed);
}

std::shared_ptr<TIdTCPConnection> TIdTCPClient::Current() const {
  std::lock_guard<std::mutex> g(FLock);
  return FConnection;
}

bool TIdTCPClient::Connected() const {
  auto c = Current();
  return c && c->Connected();
}

void TIdTCPClient::ReadBuffer(void* buf, size_t n) {
  auto c = Current();
  if (!c) throw EIdNotConnected();
  c->ReadBuffer(buf, n);
}

void TIdTCPClient::WriteBuffer(const void* buf, size_t n) {
  auto c = Current();
  if (!c) throw EIdNotConnected();
  c->WriteBuffer(buf, n);
}

// FConnection stays set: Current still returns the ended connection until the next successful
// Connect replaces it.
void TIdTCPClient::DisconnectSocket() {
  if (auto c = Current()) c->DisconnectSocket();
}

void TIdTCPClient::Disconnect() { DisconnectSocket(); }

}  // namespace plat
