// The real server program, run by a test: a copy of build/bin/msgsvr in a
// folder of its own (so its Log/ and other files land there), started with a
// command line, its standard output and error captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "TempDir.h"

namespace testing_support {

class ServerProcess {
 public:
  // Prepares the folder and points QUILLET_WINDOWS (for this test process and
  // the server alike) at a window folder inside it.
  ServerProcess();
  ~ServerProcess();

  // Sets an environment variable for the program alone (from the next
  // Start on); the test process's own environment stays as it is.
  void SetEnv(const std::string& name, const std::string& value);
  // Starts the program with these arguments after argv[0]. Its standard
  // output goes to stdoutFd when one is given (the caller keeps its copy),
  // else to a file (Stdout).
  void Start(const std::vector<std::string>& args, int stdoutFd = -1);
  // Starts it with one argument, the comma-separated settings.
  void Start(const std::string& settings, int stdoutFd = -1) {
    Start(std::vector<std::string>{settings}, stdoutFd);
  }
  // Waits for the program to end; true when it ended (status in *status).
  bool WaitExit(std::chrono::milliseconds limit, int* status = nullptr);
  // SIGTERM, then waits (SIGKILL after a while).
  void Stop();
  pid_t Pid() const { return FPid; }
  bool Running();

  const std::string& Folder() const { return FDir.Path(); }
  std::string Stdout() const;
  std::string Stderr() const;
  // All system-log files, concatenated in name order (CP949 bytes).
  std::string SystemLog() const;
  std::vector<std::string> SystemLogFiles() const;
  // Bytes of all system-log files together.
  size_t SystemLogBytes() const;
  // Waits until the system log holds text (UTF-8, converted here).
  bool WaitForLog(const std::string& utf8Text,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  TempDir FDir;
  std::vector<std::string> FEnv;  // "NAME=value" over the inherited environment
  pid_t FPid = -1;
  bool FExited = false;
};

// VmRSS of a process, in KiB (-1 when unknown).
long ResidentKb(pid_t pid);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed blocks resident for a while, and their shadow
// grows with the memory touched: resident memory then says little about
// what the program itself holds.
constexpr bool kFreedMemoryLingers = true;
#else
constexpr bool kFreedMemoryLingers = false;
#endif

// Polls cond every 10 ms until it holds or the limit passes.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testing_support
