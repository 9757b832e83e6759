#include "IdBacklogSender.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unordered_map>

#include "ClientMemory.h"
#include "Clock.h"

namespace plat {
namespace {

// A cut waits on the link's own timing (the kernel's retransmission timer
// runs in real time), not on the program's clock.
int64_t RealMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int kEventsPerWait = 64;
// While cuts wait for their link to settle, they are looked at this often.
constexpr int64_t kEndingLookMs = 20;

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
  std::call_once(FStarted, [this] {
    TClientMemory::Instance().StartGivingBack();
    FThread = std::thread([this] { Loop(); });
  });
}

void TIdBacklogSender::Stop() {
  FStopped.store(true);
  Wake();
  if (FThread.joinable()) FThread.join();
  std::unordered_map<TIdTCPConnection*, TConnection> held, reading;
  std::vector<TEnding> ending;
  {
    std::lock_guard<std::mutex> g(FLock);
    held.swap(FHeld);
    ending.swap(FEnding);
    reading.swap(FReading);
  }
  for (TEnding& e : ending) e.Connection->Abort();
}

size_t TIdBacklogSender::Holding() const {
  std::lock_guard<std::mutex> g(FLock);
  return FHeld.size() + FEnding.size();
}

void TIdBacklogSender::Reading(TConnection connection) {
  if (FStopped.load()) return;
  TIdTCPConnection* key = connection.get();
  std::lock_guard<std::mutex> g(FLock);
  FReading.try_emplace(key, std::move(connection));
}

void TIdBacklogSender::DoneReading(TIdTCPConnection* connection) {
  TConnection done;  // let go of outside the lock
  std::lock_guard<std::mutex> g(FLock);
  auto it = FReading.find(connection);
  if (it == FReading.end()) return;
  done = std::move(it->second);
  FReading.erase(it);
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
  TEnding e = MakeEnding(std::move(connection), std::move(cut));
  {
    std::lock_guard<std::mutex> g(FLock);
    FEnding.push_back(std::move(e));
  }
  Wake();
}

TIdBacklogSender::TEnding TIdBacklogSender::MakeEnding(TConnection connection,
                                                       TIdTCPConnection::TCutRecord&& cut) {
  TEnding e{std::move(connection), std::move(cut)};
  const int64_t rto = e.Connection->SendState().RtoMs;
  e.Deadline = RealMs() + std::clamp(kCutRtos * rto, kCutWaitMinMs, kCutWaitMaxMs);
  return e;
}

void TIdBacklogSender::Ending(TConnection connection, TIdTCPConnection::TCutRecord&& cut) {
  TEnding e = MakeEnding(std::move(connection), std::move(cut));
  std::lock_guard<std::mutex> g(FLock);
  FEnding.push_back(std::move(e));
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
    Ending(c, std::move(cut));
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
    if (cut.Made) Ending(c, std::move(cut));
    LetGo(c.get());
  }
}

bool TIdBacklogSender::Evict() {
  // What each cut would give back: a connection's own memory at once, a
  // shared packet only with the last of its holders. Each candidate is
  // ranked by its own memory and its share of each packet it holds, so that
  // once a packet's holders begin to be cut, its remaining holders come
  // first (a share grows as its holders go); cuts not finished yet count as
  // made.
  struct TCandidate {
    TConnection Connection;
    int64_t Own = 0;
    std::vector<uint32_t> Shares;
    double Rank = 0;
    bool Cut = false;
  };
  struct TShare {
    int64_t Cost = 0;
    int Holders = 0;  // not cut yet
    std::vector<uint32_t> Candidates;
  };
  std::vector<TCandidate> all;
  std::vector<TShare> shares;
  std::unordered_map<const void*, uint32_t> shareIndex;
  std::vector<std::pair<const void*, size_t>> held;
  auto describe = [&](TCandidate& c, size_t own) {
    c.Own = static_cast<int64_t>(own);
    const auto self = static_cast<uint32_t>(all.size());
    for (const auto& [bytes, cost] : held) {
      auto [it, added] = shareIndex.try_emplace(bytes, static_cast<uint32_t>(shares.size()));
      if (added) shares.push_back({static_cast<int64_t>(cost), 0, {}});
      TShare& share = shares[it->second];
      ++share.Holders;
      share.Candidates.push_back(self);
      c.Shares.push_back(it->second);
    }
    held.clear();
    all.push_back(std::move(c));
  };
  TClientMemory& memory = TClientMemory::Instance();
  const int64_t excess = memory.Used() - memory.Budget();
  std::vector<TConnection> live;
  {
    std::lock_guard<std::mutex> g(FLock);
    // Cuts under way that give back enough of their own memory alone leave
    // nothing to choose: no walk over every connection while they settle.
    int64_t coming = 0;
    for (const TEnding& e : FEnding)
      if (e.Cut.Backlog) coming += static_cast<int64_t>(e.Cut.Backlog->OwnCost());
    if (coming >= excess) return true;
    live.reserve(FHeld.size() + FReading.size());
    for (const auto& entry : FHeld) live.push_back(entry.second);
    for (const auto& entry : FReading)
      if (!FHeld.count(entry.first)) live.push_back(entry.second);
    // The cuts under way: their backlogs are the sender's own now.
    for (const TEnding& e : FEnding) {
      if (!e.Cut.Backlog) continue;
      TCandidate c;
      c.Cut = true;
      e.Cut.Backlog->ForEachShare([&](const TSharedBytes& b) { held.emplace_back(&b, b.Cost()); });
      describe(c, e.Cut.Backlog->OwnCost());
    }
  }
  const size_t firstLive = all.size();
  for (TConnection& connection : live) {
    TCandidate c;
    const size_t own = connection->Describe(held);
    c.Connection = std::move(connection);
    describe(c, own);
  }

  int64_t freed = 0;
  auto give = [&](uint32_t k) {  // candidate k is cut: what comes back, and the others' shares
    TCandidate& c = all[k];
    freed += c.Own;
    for (uint32_t i : c.Shares) {
      TShare& share = shares[i];
      const int before = share.Holders--;
      if (share.Holders == 0) {
        freed += share.Cost;
        continue;
      }
      const double more = static_cast<double>(share.Cost) / share.Holders -
                          static_cast<double>(share.Cost) / before;
      for (uint32_t j : share.Candidates)
        if (!all[j].Cut) all[j].Rank += more;
    }
  };
  for (uint32_t k = 0; k < firstLive; ++k) give(k);
  for (size_t k = firstLive; k < all.size(); ++k) {
    TCandidate& c = all[k];
    c.Rank = static_cast<double>(c.Own);
    for (uint32_t i : c.Shares) c.Rank += static_cast<double>(shares[i].Cost) / shares[i].Holders;
  }
  while (freed < excess) {
    size_t best = all.size();
    for (size_t k = firstLive; k < all.size(); ++k)
      if (!all[k].Cut && all[k].Rank > 0 && (best == all.size() || all[k].Rank > all[best].Rank))
        best = k;
    if (best == all.size()) return false;  // nothing a cut could give back
    TCandidate& c = all[best];
    c.Cut = true;
    TIdTCPConnection::TCutRecord cut = c.Connection->CutFor(TIdTCPConnection::TCut::Budget);
    give(static_cast<uint32_t>(best));
    if (!cut.Made) continue;  // it ended already: what it holds goes as its thread ends
    cut.Waiting = cut.Held + c.Connection->InputHeld();
    Ending(c.Connection, std::move(cut));
    LetGo(c.Connection.get());
  }
  return true;
}

bool TIdBacklogSender::Settled(TEnding& e, int64_t now) {
  if (!e.Cut.Keeps() || now >= e.Deadline) return true;  // now: RealMs
  // The kernel sends nothing more once the cut is decided, but for the
  // segment it may send at once: settled when nothing it sent waits for an
  // acknowledgement and it sent nothing since the last look.
  const TTcpState state = e.Connection->SendState();
  if (!state.Known || state.Closed) {  // nothing more can arrive
    e.Gone = state.Closed;
    return true;
  }
  const bool settled = e.Looked && state.InFlight == 0 && state.SegmentsOut == e.SegmentsOut;
  e.SegmentsOut = state.SegmentsOut;
  e.Looked = true;
  return settled;
}

bool TIdBacklogSender::FinishEnding() {
  const int64_t now = RealMs();
  std::vector<TEnding> due;
  {
    std::lock_guard<std::mutex> g(FLock);
    for (auto it = FEnding.begin(); it != FEnding.end();) {
      if (Settled(*it, now)) {
        due.push_back(std::move(*it));
        it = FEnding.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (TEnding& e : due) {
    TIdTCPConnection& c = *e.Connection;
    if (!e.Cut.Keeps()) {
      c.ShutBoth();  // nothing kept: what the socket holds still goes, then the end
      try {
        if (OnCut) OnCut(c, e.Cut.Why, e.Cut.Waiting);
      } catch (...) {
      }
      continue;
    }
    // What the client acknowledged arrived; the rest did not, nor will it.
    const uint64_t delivered = c.Delivered();
    // A link already gone needs no reset (and its reading thread may still
    // be in its last read of it).
    if (!e.Gone) c.Abort();
    try {
      if (OnCut) OnCut(c, e.Cut.Why, e.Cut.Waiting);
    } catch (...) {
    }
    if (e.Cut.Backlog) e.Cut.Backlog->RunLost(c.Owner(), delivered);
    if (e.Cut.Once && delivered < e.Cut.OnceEnd) {
      try {
        e.Cut.Once->Lost(c.Owner(), {nullptr, 0, nullptr, {}, {}});
      } catch (...) {
      }
    }
  }
  due.clear();
  std::lock_guard<std::mutex> g(FLock);
  return !FEnding.empty();
}

void TIdBacklogSender::Loop() {
  epoll_event events[kEventsPerWait];
  TClientMemory& memory = TClientMemory::Instance();
  int64_t nextLook = -1, nextEvict = 0;
  bool ending = false;
  // Past the budget with nothing a cut could give back: the next round waits
  // for more to be added (the memory's signal) rather than looking again and
  // again at every connection.
  bool stuck = false, asked = false;
  while (!FStopped.load()) {
    int n;
    if (ending) {
      // A cut waits for its link to fall quiet, which the system's own
      // clock tells: looked at every few milliseconds of real time.
      n = ::epoll_wait(FEpoll, events, kEventsPerWait, static_cast<int>(kEndingLookMs));
    } else {
      int64_t wait = -1;
      if (nextLook >= 0) wait = std::max<int64_t>(0, nextLook - TheClock().MonotonicMs());
      // Still past the budget after a round of cuts: the next round comes
      // without waiting for another signal (unless it found nothing to cut).
      if (memory.Over() && (!stuck || asked)) {
        const int64_t evict = std::max<int64_t>(0, nextEvict - TheClock().MonotonicMs());
        wait = wait < 0 ? evict : std::min(wait, evict);
      }
      TheClock().WaitReadable(FEpoll, wait);
      n = ::epoll_wait(FEpoll, events, kEventsPerWait, 0);
    }
    for (int i = 0; i < std::max(n, 0); ++i) {
      if (events[i].data.ptr == &kOverTag) {  // looked at below
        asked = true;
        continue;
      }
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
    if (!memory.Over()) {
      // Back within the budget (a signal may have come for an excess that
      // has gone since): the next addition past it tells the sender again.
      memory.Rearm();
      stuck = asked = false;
    } else if (now >= nextEvict && (!stuck || asked)) {
      stuck = !Evict();
      asked = false;
      nextEvict = now + kEvictGapMs;
      memory.Rearm();
    }
    bool held;
    {
      std::lock_guard<std::mutex> g(FLock);
      held = !FHeld.empty();
      ending = !FEnding.empty();
    }
    if (ending) ending = FinishEnding();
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
