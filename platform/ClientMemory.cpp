#include "ClientMemory.h"

#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "MemoryLimit.h"

namespace plat {
namespace {

// A whole positive decimal number, or 0.
int64_t PositiveNumber(const std::string& text) {
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoll(text);
}

}  // namespace

TClientMemory::TClientMemory()
    : FBudget(BudgetFromMachine()),
      FOverFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      FTrimFd(::eventfd(0, EFD_CLOEXEC)) {}

TClientMemory& TClientMemory::Instance() {
  // Never destroyed: threads may still count while the program ends.
  static TClientMemory* memory = new TClientMemory;
  return *memory;
}

void TClientMemory::StartGivingBack() {
  static std::once_flag started;
  std::call_once(started, [this] { std::thread([this] { GiveBack(); }).detach(); });
}

void TClientMemory::AskTrim() {
  const uint64_t one = 1;
  ssize_t n = ::write(FTrimFd, &one, sizeof one);
  (void)n;
}

void TClientMemory::GiveBack() {
  // Its own thread: trimming a large, fragmented heap takes a while, and no
  // sender or writer waits for it. Real time, not the program's clock: this
  // shapes nothing a peer sees.
  constexpr auto kGap = std::chrono::seconds(1);
  auto last = std::chrono::steady_clock::now() - kGap;
  for (;;) {
    uint64_t count;
    if (::read(FTrimFd, &count, sizeof count) < 0) continue;
    std::this_thread::sleep_until(last + kGap);
    // What is freed from now on asks again, so that no trim is skipped.
    FPeak.store(Used(), std::memory_order_relaxed);
    FFreed.store(0, std::memory_order_relaxed);
    FTrimAsked.store(false, std::memory_order_release);
    ::malloc_trim(0);
    last = std::chrono::steady_clock::now();
  }
}

int64_t TClientMemory::BudgetFromMachine() {
  if (const char* set = std::getenv("QUILLET_CLIENT_MEMORY")) {
    if (const int64_t bytes = PositiveNumber(set); bytes > 0) return bytes;
  }
  int64_t machine = static_cast<int64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
  if (const int64_t group = GroupMemoryLimit(); group > 0) machine = std::min(machine, group);
  // The rest is the server's own (threads, input buffers, the gateway's
  // queue) and the system's.
  return std::max<int64_t>(machine / 4, 64 << 20);
}

void TClientMemory::TellWatchers() {
  const uint64_t one = 1;
  ssize_t n = ::write(FOverFd, &one, sizeof one);
  (void)n;
}

}  // namespace plat
