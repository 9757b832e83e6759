/*
 * Runs the program as a child process and watches it through its exit state and the files it
 * writes. The constructor prepares the folder, SetEnv collects variables, and Start hands both to
 * the child. FPid is the state the rest turns on: it is -1 before a start and again once WaitExit
 * or Running has reaped the child, and Stop then does nothing.
 */
#include "ServerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/Text.h"

extern char** environ;

namespace testing_support {

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tested before the clock, so a limit of zero still gives it one try.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // A line such as "VmRSS:    5120 kB" gives 5120: stol skips the blanks and stops at the unit.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

ServerProcess::ServerProcess() {
  std::filesystem::copy_file(MSGSVR_BINARY, FDir.Path() + "msgsvr");
  UseWindowFolder(FDir.Path());
}

ServerProcess::~ServerProcess() { Stop(); }

void ServerProcess::SetEnv(const std::string& name, const std::string& value) {
  // The "=" belongs to the prefix, so setting "LOG" replaces "LOG=1" but leaves "LOGDIR=x" alone.
  std::erase_if(FEnv, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
  FEnv.push_back(name + "=" + value);
}

void ServerProcess::Start(const std::vector<std::string>& args, int stdoutFd) {
  std::string exe = FDir.Path() + "msgsvr";
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of all, which must not grow or change until the spawn.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // The name keeps its "=", as in "PATH=" from "PATH=/bin", so that only a whole name matches.
    // Inherited entries that FEnv sets too are left out, and the child sees each of those names
    // once.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(FEnv.begin(), FEnv.end(),
                     [&](const std::string& own) { return own.rfind(name, 0) == 0; }))
      envp.push_back(*e);
  }
  for (std::string& own : FEnv) envp.push_back(own.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = FDir.Path() + "stdout.txt", err = FDir.Path() + "stderr.txt";
  if (stdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&FPid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  FExited = false;
}

bool ServerProcess::WaitExit(std::chrono::milliseconds limit, int* status) {
  // Nothing to wait for, either never started or already reaped; *status stays untouched.
  if (FPid < 0) return true;
  int st = 0;
  bool ended = WaitUntil(
      [&] {
        pid_t r = ::waitpid(FPid, &st, WNOHANG);
        // An error from waitpid also ends the wait, since there is then no child left to collect.
        return r == FPid || r < 0;
      },
      limit);
  if (ended) {
    FExited = true;
    // A reaped process ID may be given to another process, so Stop must not signal it any more.
    FPid = -1;
    if (status) *status = st;
  }
  return ended;
}

// Asking also reaps a child that has ended: its status is dropped, and a later WaitExit returns
// true without writing one.
bool ServerProcess::Running() {
  if (FPid < 0) return false;
  int st = 0;
  pid_t r = ::waitpid(FPid, &st, WNOHANG);
  if (r == FPid) {
    FPid = -1;
    FExited = true;
    return false;
  }
  return true;
}

void ServerProcess::Stop() {
  if (FPid < 0) return;
  ::kill(FPid, SIGTERM);
  if (!WaitExit(std::chrono::seconds(15))) {
    ::kill(FPid, SIGKILL);
    WaitExit(std::chrono::seconds(5));
  }
}

std::string ServerProcess::Stdout() const { return ReadFile(FDir.Path() + "stdout.txt"); }
std::string ServerProcess::Stderr() const { return ReadFile(FDir.Path() + "stderr.txt"); }

std::vector<std::string> ServerProcess::SystemLogFiles() const {
  return FindFiles(FDir.Path() + "Log/System", ".Log");
}

size_t ServerProcess::SystemLogBytes() const {
  size_t bytes = 0;
  std::error_code ec;
  for (const std::string& f : SystemLogFiles()) {
    // With ec, a file that vanishes after the listing is skipped instead of raising.
    const auto size = std::filesystem::file_size(f, ec);
    if (!ec) bytes += static_cast<size_t>(size);
  }
  return bytes;
}

std::string ServerProcess::SystemLog() const {
  std::string all;
  for (const std::string& f : SystemLogFiles()) all += ReadFile(f);
  return all;
}

bool ServerProcess::WaitForLog(const std::string& utf8Text, std::chrono::milliseconds limit) const {
  const std::string text = plat::Cp949(utf8Text);
  // The log is read anew on every poll, so text in files created during the wait is found too.
  return WaitUntil([&] { return SystemLog().find(text) != std::string::npos; }, limit);
}

}  // namespace testing_support
