// The real server program against the bench's RawGateway and a host window:
// started on a free port, registered and with its client listener open. Its
// standard output (the log's terminal mirror) goes to /dev/null.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "RawGateway.h"
#include "support/ServerProcess.h"
#include "support/TestHost.h"

namespace bench {

class BenchServer {
 public:
  // Starts the program; raises std::runtime_error when it does not register
  // or its listener does not open. The observer sees what the gateway reads.
  explicit BenchServer(RawGateway::TObserver observer = nullptr);
  // Stops the reader, then the program.
  ~BenchServer();

  int ListenPort() const { return FListenPort; }
  pid_t Pid() const { return FProcess.Pid(); }
  RawGateway& Gateway() { return *FGateway; }

 private:
  testing_support::ServerProcess FProcess;  // first: it points QUILLET_WINDOWS at its folder
  testing_support::TestHost FHost;
  std::unique_ptr<RawGateway> FGateway;
  int FListenPort = 0;
};

// Figures of a process from /proc.
struct TProcSample {
  double CpuSeconds = 0;  // utime + stime
  int64_t RssKib = 0;     // VmRSS
};
TProcSample SampleProcess(pid_t pid);

}  // namespace bench
