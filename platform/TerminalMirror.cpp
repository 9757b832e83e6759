#include "TerminalMirror.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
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
  std::lock_guard<std::mutex> g(FLock);
  if (FGone) return;
  for (const std::string& line : lines) {
    if (FBacklog + line.size() > FBacklogLimit) {
      ++FDropped;
      continue;
    }
    if (FDropped > 0) {
      FQueue.push_back(TEntry{{}, FDropped});
      FDropped = 0;
    }
    FQueue.push_back(TEntry{line, 0});
    FBacklog += line.size();
  }
  FArrived.notify_one();
}

void TTerminalMirror::Run() {
  // A reader that has gone makes the write fail with EPIPE; the signal that
  // comes with it must not end the program.
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);

  for (;;) {
    std::deque<TEntry> batch;
    {
      std::unique_lock<std::mutex> g(FLock);
      FArrived.wait(g, [this] { return !FQueue.empty() || FStopping; });
      if (FQueue.empty()) return;  // stopping, nothing left
      batch.swap(FQueue);
      if (FStopping && FEndBy == 0) FEndBy = SteadyMs() + kEndWaitMs;
    }
    // One conversion for the whole batch, here rather than on the threads
    // that log.
    std::string text;
    size_t bytes = 0;
    for (const TEntry& e : batch) {
      if (e.Dropped > 0) {
        text += DropNotice(e.Dropped);
      } else {
        text += e.Line;
        bytes += e.Line.size();
      }
      text += '\n';
    }
    const bool written = WriteAll(Cp949ToUtf8(text));
    std::lock_guard<std::mutex> g(FLock);
    FBacklog -= std::min(bytes, FBacklog);
    if (!written) {
      // Gone for good, or the end came first: nothing more goes out.
      FGone = true;
      FQueue.clear();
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
    ssize_t n = ::write(FFd, text.data() + done, std::min<size_t>(text.size() - done, PIPE_BUF));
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
