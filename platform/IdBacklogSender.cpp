#include "IdBacklogSender.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ClientMemory.h"
#include "Clock.h"

namespace plat {
namespace {

constexpr int kEventsPerWait = 64;
// While cuts wait for their link to fall quiet, they are looked at this often.
constexpr int64_t kEndingLookMs = 20;
// What cuts let go of goes back to the system in one go, once this much
// came together, at most once a second.
constexpr size_t kTrimBytes = 1u << 20;
constexpr int64_t kTrimGapMs = 1000;

// What tells the memory's signal apart from the connections and the wake-up.
char kOverTag;

void Signal(int fd) {
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

}  // namespace

TIdBacklogSender::TIdBacklogSender(int64_t stallMs)
    : FStallMs(stallMs),
      FEpoll(::epoll_create1(EPOLL_CLOEXEC)),
      FWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up, not a connection
  ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWakeFd, &ev);
  // The memory past its budget wakes every sender; none takes the signal
  // from the others.
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = &kOverTag;
  ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, TClientMemory::Instance().OverFd(), &ev);
}

TIdBacklogSender::~TIdBacklogSender() {
  Stop();
  ::close(FEpoll);
  ::close(FWakeFd);
}

void TIdBacklogSender::Wake() { Signal(FWakeFd); }

void TIdBacklogSender::Start() {
  std::call_once(FStarted, [this] { FThread = std::thread([this] { Loop(); }); });
}

void TIdBacklogSender::Stop() {
  FStopped.store(true);
  Wake();
  if (FThread.joinable()) FThread.join();
  std::unordered_map<TIdTCPConnection*, TConnection> held;
  std::vector<TEnding> ending;
  {
    std::lock_guard<std::mutex> g(FLock);
    held.swap(FHeld);
    ending.swap(FEnding);
  }
  for (TEnding& e : ending) e.Connection->Abort();
}

size_t TIdBacklogSender::Holding() const {
  std::lock_guard<std::mutex> g(FLock);
  return FHeld.size() + FEnding.size();
}

void TIdBacklogSender::Hold(TConnection connection, bool arm) {
  if (FStopped.load()) return;
  Start();
  TIdTCPConnection& c = *connection;
  bool added;
  {
    std::lock_guard<std::mutex> g(FLock);
    added = FHeld.try_emplace(&c, std::move(connection)).second;
  }
  if (arm) Rearm(c);
  // A connection held now is due for the sender's looks: the thread may be
  // waiting without a deadline.
  if (added) Wake();
}

void TIdBacklogSender::Finish(TConnection connection, TIdTCPConnection::TCutRecord&& cut) {
  if (FStopped.load()) {
    connection->Abort();  // the program ends: nothing goes back
    return;
  }
  Start();
  {
    std::lock_guard<std::mutex> g(FLock);
    FEnding.push_back({std::move(connection), std::move(cut), TheClock().MonotonicMs() + kCutGraceMs});
  }
  Wake();
}

void TIdBacklogSender::Ending(TConnection connection, TIdTCPConnection::TCutRecord&& cut,
                              int64_t now) {
  std::lock_guard<std::mutex> g(FLock);
  FEnding.push_back({std::move(connection), std::move(cut), now + kCutGraceMs});
}

void TIdBacklogSender::Rearm(TIdTCPConnection& c) {
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLONESHOT;
  ev.data.ptr = &c;
  if (::epoll_ctl(FEpoll, EPOLL_CTL_MOD, c.FFd, &ev) != 0 && errno == ENOENT)
    ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, c.FFd, &ev);
}

void TIdBacklogSender::LetGo(TIdTCPConnection* key) {
  TConnection done;  // let go of outside the lock
  std::lock_guard<std::mutex> g(FLock);
  auto it = FHeld.find(key);
  // A writer whose backlog began again meanwhile has handed it over anew.
  if (it != FHeld.end() && !it->second->FHeld.load()) {
    done = std::move(it->second);
    FHeld.erase(it);
  }
}

void TIdBacklogSender::Serve(TIdTCPConnection* key) {
  TConnection c;
  {
    std::lock_guard<std::mutex> g(FLock);
    auto it = FHeld.find(key);
    if (it == FHeld.end()) return;
    c = it->second;
  }
  TIdTCPConnection::TCutRecord cut;
  if (c->Drain(cut)) {
    Rearm(*c);
  } else if (cut.Made) {
    Ending(c, std::move(cut), TheClock().MonotonicMs());
    LetGo(key);
  }
}

void TIdBacklogSender::LookAtAll(int64_t now) {
  std::vector<TConnection> held;
  {
    std::lock_guard<std::mutex> g(FLock);
    held.reserve(FHeld.size());
    for (const auto& entry : FHeld) held.push_back(entry.second);
  }
  for (const TConnection& c : held) {
    TIdTCPConnection::TCutRecord cut;
    if (c->Look(now, FStallMs, cut) == TIdTCPConnection::TLook::Held) continue;
    if (cut.Made) Ending(c, std::move(cut), now);
    LetGo(c.get());
  }
}

void TIdBacklogSender::Evict(int64_t now) {
  TClientMemory& memory = TClientMemory::Instance();
  std::vector<std::pair<size_t, TConnection>> ranked;
  // Cuts not finished yet give back what they held soon: counted as gone.
  int64_t ending = 0;
  {
    std::lock_guard<std::mutex> g(FLock);
    ranked.reserve(FHeld.size());
    for (const auto& entry : FHeld) ranked.emplace_back(0, entry.second);
    for (const TEnding& e : FEnding)
      if (e.Cut.Backlog) ending += static_cast<int64_t>(e.Cut.Backlog->Holding());
  }
  for (auto& r : ranked) r.first = r.second->Holding();
  std::sort(ranked.begin(), ranked.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  // What a cut lets go of is given back once it is finished: counted now.
  int64_t excess = memory.Used() - memory.Budget() - ending;
  for (auto& [holding, c] : ranked) {
    if (excess <= 0 || holding == 0) break;
    TIdTCPConnection::TCutRecord cut = c->CutFor(TIdTCPConnection::TCut::Budget);
    if (!cut.Made) continue;
    excess -= static_cast<int64_t>(holding);
    if (cut.Backlog || cut.Once)
      Ending(c, std::move(cut), now);
    else
      c->Abort();
    LetGo(c.get());
  }
}

bool TIdBacklogSender::FinishEnding(int64_t now) {
  std::vector<TEnding> due;
  {
    std::lock_guard<std::mutex> g(FLock);
    for (auto it = FEnding.begin(); it != FEnding.end();) {
      // Every byte that reached the client is acknowledged once nothing has
      // gone out for a while: only then does "not acknowledged" mean "not
      // there".
      if (now >= it->Deadline || it->Connection->SentNothingFor(kQuietMs)) {
        due.push_back(std::move(*it));
        it = FEnding.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (TEnding& e : due) {
    TIdTCPConnection& c = *e.Connection;
    const uint64_t delivered = c.Delivered();
    c.Abort();
    FFreed += e.Cut.Held;
    try {
      if (OnCut) OnCut(c, e.Cut.Why, e.Cut.Waiting);
    } catch (...) {
    }
    if (e.Cut.Backlog) e.Cut.Backlog->RunLost(c.Owner(), delivered);
    if (e.Cut.Once && delivered < e.Cut.OnceEnd) {
      try {
        e.Cut.Once->Lost(c.Owner(), {nullptr, 0, nullptr, {}});
      } catch (...) {
      }
    }
  }
  due.clear();
  if (FFreed >= kTrimBytes && now - FLastTrim >= kTrimGapMs) {
    // Blocks freed in the middle of the allocator's memory stay with the
    // process unless it is told to give them back.
    ::malloc_trim(0);
    FFreed = 0;
    FLastTrim = now;
  }
  std::lock_guard<std::mutex> g(FLock);
  return !FEnding.empty();
}

void TIdBacklogSender::Loop() {
  epoll_event events[kEventsPerWait];
  TClientMemory& memory = TClientMemory::Instance();
  int64_t nextLook = -1, nextEvict = 0;
  bool ending = false;
  while (!FStopped.load()) {
    int n;
    if (ending) {
      // A cut waits for its link to fall quiet, which the system's own
      // clock tells: looked at every few milliseconds of real time.
      n = ::epoll_wait(FEpoll, events, kEventsPerWait, static_cast<int>(kEndingLookMs));
    } else {
      int64_t wait = -1;
      if (nextLook >= 0) wait = std::max<int64_t>(0, nextLook - TheClock().MonotonicMs());
      TheClock().WaitReadable(FEpoll, wait);
      n = ::epoll_wait(FEpoll, events, kEventsPerWait, 0);
    }
    for (int i = 0; i < std::max(n, 0); ++i) {
      if (events[i].data.ptr == &kOverTag) continue;  // looked at below
      if (events[i].data.ptr == nullptr) {
        uint64_t count;
        ssize_t r = ::read(FWakeFd, &count, sizeof count);
        (void)r;
        continue;
      }
      Serve(static_cast<TIdTCPConnection*>(events[i].data.ptr));
    }
    if (FStopped.load()) break;
    const int64_t now = TheClock().MonotonicMs();
    if (memory.Over() && now >= nextEvict) {
      Evict(now);
      nextEvict = now + kLookMs;
      memory.Rearm();
    }
    bool held;
    {
      std::lock_guard<std::mutex> g(FLock);
      held = !FHeld.empty();
      ending = !FEnding.empty();
    }
    if (ending) ending = FinishEnding(now);
    if (!held) {
      nextLook = -1;
    } else if (nextLook < 0) {
      nextLook = now + kLookMs;
    } else if (now >= nextLook) {
      LookAtAll(now);
      nextLook = now + kLookMs;
      std::lock_guard<std::mutex> g(FLock);
      ending = !FEnding.empty();
    }
  }
}

}  // namespace plat
