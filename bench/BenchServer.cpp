/*
 * Brings up the server program as a child process and reads its processor time and memory from
 * /proc. The gateway is made first because its port is part of the command line. The constructor
 * then waits for the registration and for the host window's start message, so a finished object
 * has a server ready for clients.
 */
#include "BenchServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "server/Msg_SvrConst.h"
#include "support/TestClient.h"

namespace bench {

BenchServer::BenchServer(RawGateway::TObserver observer)
    : FGateway(std::make_unique<RawGateway>(std::move(observer))) {
  FListenPort = testing_support::FreePort();
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  FProcess.Start("x,B01,7,127.0.0.1,10.0.0.9," + std::to_string(FListenPort) + "," +
                 std::to_string(FHost.Handle()) + ",127.0.0.1," +
                 std::to_string(FGateway->Port()), devNull);
  ::close(devNull);
  if (!FGateway->Accept(std::chrono::seconds(10)))
    throw std::runtime_error("the server did not register with the bench's gateway");
  if (!FHost.WaitFor(WM_SVR_STARTED)) throw std::runtime_error("the listener did not start");
}

// Resetting the gateway joins its reader, so the observer is not called afterwards. The process is
// stopped here because members are destroyed in reverse order, and FHost would otherwise go before
// it.
BenchServer::~BenchServer() {
  FGateway.reset();
  FProcess.Stop();
}

// Figures that cannot be found, as for a process already gone, stay 0.
TProcSample SampleProcess(pid_t pid) {
  TProcSample s;
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  std::ifstream statFile(dir + "stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: the fields are counted after its ")".
  const size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    // Skips the bracket and the blank after it, so the first word read is field 3.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // From field 3 (state) on; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
      if (n == 14) utime = std::stoull(field);
      if (n == 15) stime = std::stoull(field);
    }
    // The times are in clock ticks: 250 + 50 ticks at 100 per second give 3.0 seconds.
    s.CpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status(dir + "status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) s.RssKib = std::stoll(line.substr(6));
  return s;
}

}  // namespace bench
