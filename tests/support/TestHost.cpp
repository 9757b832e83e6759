/*
 * Plays both ends of the window channel, which is a Unix socket named after the handle in the
 * window directory. TestHost records what arrives through the channel and answers it, with FLock
 * guarding the messages, their taken marks and the reply function. FullWindow holds a bare
 * listening socket whose queue it fills with its own connections, so that further callers find no
 * room until MakeRoom. SendWithin is the caller's side, and it shares the byte layout that
 * AnswerNext reads.
 */
#include "TestHost.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "RetryCalls.h"

namespace testing_support {
namespace {

// For process 4242 the first handle is 1000424200 and the next 1000424201; the last two digits
// count the hosts and wrap after 100.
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
                  // A copy is kept here because m itself is moved into the replier below.
                  FMessages.push_back(m);
                  FArrived.notify_all();
                  if (!FReply) {
                    answer.Answer(0);
                    return;
                  }
                  // The reply function runs on its own thread and outside FLock, so it may take
                  // long or call back into this host. It works on copies, and a later SetReply
                  // does not change an answer under way.
                  FRepliers.emplace_back([reply = FReply, m = std::move(m), answer] {
                    answer.Answer(reply(m));
                  });
                });
}

TestHost::~TestHost() {
  FChannel.Close();  // no replier starts after this
  // The lock is not held here, since a reply function still running may need it.
  for (std::thread& t : FRepliers) t.join();
}

// Takes the oldest message of this kind not taken before, including one that came before the call.
// Two waits for the same kind therefore need two messages.
std::optional<plat::TMessage> TestHost::WaitFor(uint32_t msg, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(FLock);
  std::optional<plat::TMessage> found;
  FArrived.wait_for(g, limit, [&] {
    // FTaken runs parallel to FMessages: resizing keeps the old marks and adds unmarked places for
    // new arrivals.
    FTaken.resize(FMessages.size(), false);
    for (size_t i = 0; i < FMessages.size(); ++i) {
      if (FMessages[i].Msg == msg && !FTaken[i]) {
        found = FMessages[i];
        // The mark is set inside the condition, under the lock, so two waiting threads cannot take
        // the same message.
        FTaken[i] = true;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Returns a copy of everything received, messages already taken by WaitFor included.
std::vector<plat::TMessage> TestHost::Messages() {
  std::lock_guard<std::mutex> g(FLock);
  return FMessages;
}

void TestHost::SetReply(std::function<int64_t(const plat::TMessage&)> reply) {
  std::lock_guard<std::mutex> g(FLock);
  FReply = std::move(reply);
}

FullWindow::FullWindow(plat::HWND handle) : FHandle(handle ? handle : FreshHandle()) {
  FPath = plat::WindowDirectory() + "/" + std::to_string(FHandle);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs one byte more for its closing zero, so a length equal to the array is already
  // too long.
  if (FPath.size() >= sizeof addr.sun_path) throw std::runtime_error("window path too long");
  std::memcpy(addr.sun_path, FPath.c_str(), FPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 0) != 0) {
    // The text is taken before close, which may change errno.
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("window socket: " + why);
  }
  FListener = fd;
  // With no backlog the queue still holds a caller or so: callers come until
  // one finds no room.
  for (int i = 0; i < 8; ++i) {
    // A non-blocking caller gets EAGAIN from a full queue, where a blocking one would wait for
    // room.
    int caller = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (caller < 0) break;
    if (::connect(caller, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // The connection stays open to keep its place in the queue.
      FOwn.push_back(caller);
      continue;
    }
    const int err = errno;
    ::close(caller);
    if (err == EAGAIN) return;
    break;
  }
  // The destructor will not run after the throw, so the sockets and the path are removed here.
  Close();
  throw std::runtime_error("the window's queue did not fill");
}

FullWindow::~FullWindow() { Close(); }

void FullWindow::MakeRoom() {
  // The queue is served in order and these callers came first, so one accept for each takes out
  // just them. A caller that connects afterwards stays queued for AnswerNext.
  for (size_t i = 0; i < FOwn.size(); ++i) {
    int taken =
        RetryInterrupted([&] { return ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC); });
    if (taken >= 0) ::close(taken);
  }
  for (int fd : FOwn) ::close(fd);
  FOwn.clear();
}

bool FullWindow::AnswerNext(int64_t result, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd p{FListener, POLLIN, 0};
  if (PollUntil(&p, 1, deadline) <= 0) return false;
  int fd = RetryInterrupted([&] { return ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC); });
  if (fd < 0) return false;
  // The head (msg, wParam, lParam, n), then n bytes of data.
  std::string request;
  // The head is 24 bytes, and its last four give the data length, lowest byte first. With 2C 01 00
  // 00 the length is 300, and want grows to 324.
  size_t want = 24;
  while (request.size() < want) {
    pollfd q{fd, POLLIN, 0};
    if (PollUntil(&q, 1, deadline) <= 0) break;
    char buf[256];
    // Reading no further than want makes the size stop at exactly 24, where the length can be
    // decoded.
    const size_t room = std::min(sizeof buf, want - request.size());
    ssize_t n = RetryInterrupted([&] { return ::recv(fd, buf, room, 0); });
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
    if (want == 24 && request.size() == 24) {
      for (int i = 0; i < 4; ++i)
        want += static_cast<size_t>(static_cast<unsigned char>(request[20 + i])) << (8 * i);
    }
  }
  bool answered = false;
  // A request cut short by the deadline or a close gets no answer; the connection is just closed.
  if (request.size() == want) {
    unsigned char reply[8];
    for (int i = 0; i < 8; ++i)
      reply[i] = static_cast<unsigned char>(static_cast<uint64_t>(result) >> (8 * i));
    answered =
        RetryInterrupted([&] { return ::send(fd, reply, sizeof reply, MSG_NOSIGNAL); }) == 8;
  }
  ::close(fd);
  return answered;
}

void FullWindow::Close() {
  for (int fd : FOwn) ::close(fd);
  // Clearing the list and resetting FListener make a second Close harmless.
  FOwn.clear();
  if (FListener >= 0) {
    ::close(FListener);
    ::unlink(FPath.c_str());
    FListener = -1;
  }
}

// Sends one message to the window of handle h and waits for its 8-byte answer. Any failure on the
// way gives nullopt, so an answer of 0 stays distinct from none.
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
  // Numbers are written lowest byte first; bytes 4 to 11, the wParam, keep the zeros the string
  // was filled with.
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
  // Only a request that went out whole can be answered; otherwise the wait is skipped.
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
      // Built up unsigned and converted at the end, so eight FF bytes come back as -1.
      for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(reply[i]) << (8 * i);
      result = static_cast<int64_t>(v);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace testing_support
