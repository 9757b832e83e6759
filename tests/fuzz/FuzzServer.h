// The server for the fuzz targets: one in-process main window, linked to a
// simulated gateway that started its listener, with two logged-in clients
// (user1 and user2) that read everything they are sent, so that deliveries
// to them never block. Made once per fuzzing process, on the thread that
// becomes its main thread, and never torn down: the process ends with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "support/InProcessServer.h"
#include "tools/gwsim/GatewaySim.h"

namespace fuzzing {

class FuzzServer {
 public:
  // The one server of this process, made on first use and ended at exit.
  static FuzzServer& Get();

  testing_support::InProcessServer& Server() { return *FServer; }
  gwsim::GatewaySim& Gateway() { return *FGateway; }

 private:
  FuzzServer();
  void Drain(testing_support::TestClient& client);

  std::unique_ptr<gwsim::GatewaySim> FGateway;
  std::unique_ptr<testing_support::InProcessServer> FServer;
  std::vector<testing_support::TestClient> FReaders;
  std::vector<std::thread> FDrains;
};

}  // namespace fuzzing
