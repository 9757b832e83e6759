#include "IdBacklogSender.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "Clock.h"

namespace plat {
namespace {

// The stall rule is looked at no more often than this, however many
// backlogs begin at different moments.
constexpr int64_t kMinScanGapMs = 100;
constexpr int kEventsPerWait = 64;

void Signal(int fd) {
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

}  // namespace

TIdBacklogSender::TIdBacklogSender(int64_t stallMs)
    : FStallMs(stallMs),
      FEpoll(::epoll_create1(EPOLL_CLOEXEC)),
      FStopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up, not a connection
  ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FStopFd, &ev);
}

TIdBacklogSender::~TIdBacklogSender() {
  Stop();
  ::close(FEpoll);
  ::close(FStopFd);
}

void TIdBacklogSender::Start() {
  std::call_once(FStarted, [this] { FThread = std::thread([this] { Loop(); }); });
}

void TIdBacklogSender::Stop() {
  FStopped.store(true);
  Signal(FStopFd);
  if (FThread.joinable()) FThread.join();
  std::unordered_map<TIdTCPConnection*, std::shared_ptr<TIdTCPConnection>> held;
  {
    std::lock_guard<std::mutex> g(FLock);
    held.swap(FHeld);
  }
}

size_t TIdBacklogSender::Holding() const {
  std::lock_guard<std::mutex> g(FLock);
  return FHeld.size();
}

void TIdBacklogSender::Arm(std::shared_ptr<TIdTCPConnection> connection) {
  if (FStopped.load()) return;
  Start();
  TIdTCPConnection& c = *connection;
  bool added;
  {
    std::lock_guard<std::mutex> g(FLock);
    added = FHeld.try_emplace(&c, std::move(connection)).second;
  }
  Rearm(c);
  // A backlog that begins now is due for the stall rule: the thread may be
  // waiting without a deadline.
  if (added) Signal(FStopFd);
}

void TIdBacklogSender::Rearm(TIdTCPConnection& c) {
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLONESHOT;
  ev.data.ptr = &c;
  if (::epoll_ctl(FEpoll, EPOLL_CTL_MOD, c.FFd, &ev) != 0 && errno == ENOENT)
    ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, c.FFd, &ev);
}

void TIdBacklogSender::Report(TIdTCPConnection& connection, TIdTCPConnection::TCut why,
                              size_t waiting) {
  try {
    if (OnCut) OnCut(connection, why, waiting);
  } catch (...) {
  }
}

void TIdBacklogSender::Serve(TIdTCPConnection* key) {
  std::shared_ptr<TIdTCPConnection> c;
  {
    std::lock_guard<std::mutex> g(FLock);
    auto it = FHeld.find(key);
    if (it == FHeld.end()) return;
    c = it->second;
  }
  const TIdTCPConnection::TDrain result = c->Drain();
  if (result == TIdTCPConnection::TDrain::Waiting) {
    Rearm(*c);
    return;
  }
  std::shared_ptr<TIdTCPConnection> done;  // let go of outside the lock
  std::lock_guard<std::mutex> g(FLock);
  auto it = FHeld.find(key);
  // A writer whose backlog began again meanwhile has armed it anew.
  if (it != FHeld.end() && (result == TIdTCPConnection::TDrain::Ended || !c->FArmed.load())) {
    done = std::move(it->second);
    FHeld.erase(it);
  }
}

int64_t TIdBacklogSender::CutStalled(int64_t now) {
  std::vector<std::shared_ptr<TIdTCPConnection>> held;
  {
    std::lock_guard<std::mutex> g(FLock);
    held.reserve(FHeld.size());
    for (const auto& entry : FHeld) held.push_back(entry.second);
  }
  int64_t next = -1;
  for (const std::shared_ptr<TIdTCPConnection>& c : held) {
    if (size_t waiting = c->CutIfStalled(now, FStallMs)) {
      Report(*c, TIdTCPConnection::TCut::Stalled, waiting);
      Serve(c.get());  // ended: let go of it
      continue;
    }
    const int64_t deadline = c->StallDeadline(now, FStallMs);
    next = next < 0 ? deadline : std::min(next, deadline);
  }
  return next < 0 ? -1 : std::max(next, now + kMinScanGapMs);
}

void TIdBacklogSender::Loop() {
  epoll_event events[kEventsPerWait];
  int64_t nextScan = -1;
  while (!FStopped.load()) {
    int64_t wait = -1;
    if (nextScan >= 0) wait = std::max<int64_t>(0, nextScan - TheClock().MonotonicMs());
    TheClock().WaitReadable(FEpoll, wait);
    const int n = ::epoll_wait(FEpoll, events, kEventsPerWait, 0);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t count;
        ssize_t r = ::read(FStopFd, &count, sizeof count);
        (void)r;
        continue;
      }
      Serve(static_cast<TIdTCPConnection*>(events[i].data.ptr));
    }
    if (FStopped.load()) break;
    const int64_t now = TheClock().MonotonicMs();
    if (Holding() == 0)
      nextScan = -1;
    else if (nextScan < 0 || now >= nextScan)
      nextScan = nextScan < 0 ? now + kMinScanGapMs : CutStalled(now);
  }
}

}  // namespace plat
