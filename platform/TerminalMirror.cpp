#include "TerminalMirror.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "Text.h"

namespace plat {
namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string DropNotice(uint64_t dropped) {
  return "-- " + std::to_string(dropped) +
         " log lines dropped from the terminal (the log file keeps them) --";
}

}  // namespace

TTerminalMirror::TTerminalMirror(int fd, size_t backlogBytes)
    : FFd(fd), FBacklogLimit(backlogBytes), FStopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  struct stat st{};
  if (::fstat(fd, &st) == 0) {
    FDiscard = S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
    FWholeWrites = S_ISREG(st.st_mode);
  }
  FThread = std::thread([this] { Run(); });
}

TTerminalMirror::~TTerminalMirror() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FStopping = true;
    FArrived.notify_all();
  }
  uint64_t one = 1;
  ssize_t n = ::write(FStopFd, &one, sizeof one);  // wakes a wait for the output
  (void)n;
  FThread.join();
  ::close(FStopFd);
}

void TTerminalMirror::Add(const std::vector<std::string>& lines) {
  if (FDiscard) return;
  std::lock_guard<std::mutex> g(FLock);
  if (FGone) return;
  for (const std::string& line : lines) AddLine(line);
  FArrived.notify_one();
}

void TTerminalMirror::Add(const TTextLines& lines) {
  if (FDiscard) return;
  std::lock_guard<std::mutex> g(FLock);
  if (FGone) return;
  for (size_t i = 0; i < lines.Count(); ++i) AddLine(lines[i]);
  FArrived.notify_one();
}

void TTerminalMirror::AddCrLfLines(std::string_view text) {
  if (FDiscard) return;
  std::lock_guard<std::mutex> g(FLock);
  if (FGone) return;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    AddLine(text.substr(at, end - at));
    at = end + 2;
  }
  FArrived.notify_one();
}

void TTerminalMirror::AddLine(std::string_view line) {
  if (FBacklog + line.size() > FBacklogLimit) {
    ++FDropped;
    return;
  }
  if (FDropped > 0) {
    FPending += DropNotice(FDropped);
    FPending += '\n';
    FDropped = 0;
  }
  FPending.append(line);
  FPending += '\n';
  FPendingBytes += line.size();
  FBacklog += line.size();
}

void TTerminalMirror::Run() {
  // A reader that has gone makes the write fail with EPIPE; the signal that
  // comes with it must not end the program.
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);

  std::string text;
  for (;;) {
    size_t bytes = 0;
    {
      std::unique_lock<std::mutex> g(FLock);
      FArrived.wait(g, [this] { return !FPending.empty() || FStopping; });
      if (FPending.empty()) return;  // stopping, nothing left
      text.clear();
      text.swap(FPending);
      bytes = FPendingBytes;
      FPendingBytes = 0;
      if (FStopping && FEndBy == 0) FEndBy = SteadyMs() + kEndWaitMs;
    }
    // One conversion for the whole batch, here rather than on the threads
    // that log.
    const bool written = WriteAll(Cp949ToUtf8(text));
    std::lock_guard<std::mutex> g(FLock);
    FBacklog -= std::min(bytes, FBacklog);
    if (!written) {
      // Gone for good, or the end came first: nothing more goes out.
      FGone = true;
      FPending.clear();
      FPendingBytes = 0;
      FBacklog = 0;
      if (FStopping) return;
    }
  }
}

bool TTerminalMirror::WriteAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    pollfd p[2] = {{FFd, POLLOUT, 0}, {FStopFd, POLLIN, 0}};
    int timeout = -1;
    if (FEndBy != 0) {
      timeout = static_cast<int>(std::max<int64_t>(0, FEndBy - SteadyMs()));
    }
    int rc = ::poll(p, FEndBy != 0 ? 1 : 2, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;  // the end came while the output did not take more
    if (FEndBy == 0 && (p[1].revents & POLLIN)) {
      FEndBy = SteadyMs() + kEndWaitMs;
      continue;
    }
    if (p[0].revents & (POLLERR | POLLNVAL)) return false;
    // Once the output says it has room, a write of up to PIPE_BUF bytes to a
    // pipe does not wait.
    const size_t left = text.size() - done;
    const size_t piece = FWholeWrites ? left : std::min<size_t>(left, PIPE_BUF);
    ssize_t n = ::write(FFd, text.data() + done, piece);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return false;
    }
  }
  return true;
}

TTerminalMirror& StdoutMirror() {
  static TTerminalMirror mirror(STDOUT_FILENO);
  return mirror;
}

}  // namespace plat
