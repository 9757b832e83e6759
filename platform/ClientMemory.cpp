#include "ClientMemory.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace plat {
namespace {

// A whole positive decimal number, or 0.
int64_t PositiveNumber(const std::string& text) {
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoll(text);
}

// The memory limit of the control group this process runs in (cgroup v2),
// or 0 when it has none.
int64_t GroupLimit() {
  std::ifstream cgroup("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(cgroup, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  std::ifstream max("/sys/fs/cgroup" + path + "/memory.max");
  std::string text;
  if (!(max >> text) || text == "max") return 0;
  return PositiveNumber(text);
}

}  // namespace

TClientMemory::TClientMemory()
    : FBudget(BudgetFromMachine()), FOverFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TClientMemory& TClientMemory::Instance() {
  static TClientMemory memory;
  return memory;
}

int64_t TClientMemory::BudgetFromMachine() {
  if (const char* set = std::getenv("QUILLET_CLIENT_MEMORY")) {
    if (const int64_t bytes = PositiveNumber(set); bytes > 0) return bytes;
  }
  int64_t machine = static_cast<int64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
  if (const int64_t group = GroupLimit(); group > 0) machine = std::min(machine, group);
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
