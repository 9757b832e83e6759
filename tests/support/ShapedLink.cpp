/*
 * Builds the slow link by moving into a new network namespace and running ip and tc there one
 * after another. Each command is a child process that inherits the namespace, so the machine's own
 * loopback keeps its settings. The first failure stops the chain and leaves its reason in why.
 */
#include "ShapedLink.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace testing_support {
namespace {

// Runs a command (no shell), its output quiet; true when it succeeded.
bool Run(const std::vector<std::string>& args, std::string& why) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Only the child's streams are redirected; the test's own output is unaffected.
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // An interrupted wait is repeated, or the child's result would be lost.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
  // This is the raw wait status: exit code 2 shows as 512, and a command that could not be
  // executed (127) as 32512.
  why = "'" + line + "' failed (status " + std::to_string(status) + ")";
  return false;
}

}  // namespace

bool EnterShapedLoopback(int port, int kbit, int packets, std::string& why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    why = std::string("no network namespace of our own: ") + std::strerror(errno);
    return false;
  }
  const std::string rate = std::to_string(kbit) + "kbit";
  // The order matters: classes need the root qdisc, and the short queue and the filter need class
  // 1:1. Packets whose source port is the given one go to 1:1 at the slow rate; the rest fall to
  // the default class 1:10.
  return Run({"ip", "link", "set", "lo", "up"}, why) &&
         Run({"ip", "link", "set", "lo", "mtu", "1500"}, why) &&
         Run({"tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "10",
              "r2q", "1000"},
             why) &&
         Run({"tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:1", "htb", "rate",
              rate},
             why) &&
         Run({"tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb", "rate",
              "10gbit"},
             why) &&
         Run({"tc", "qdisc", "add", "dev", "lo", "parent", "1:1", "handle", "11:", "pfifo",
              "limit", std::to_string(packets)},
             why) &&
         Run({"tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "u32",
              "match", "ip", "sport", std::to_string(port), "0xffff", "flowid", "1:1"},
             why);
}

}  // namespace testing_support
