// The real server program with everything around it: a simulated gateway, a
// host window, and the program started against both. By default it waits
// until the program has registered and opened its client listener.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Packets.h"
#include "ServerProcess.h"
#include "TestClient.h"
#include "TestHost.h"
#include "tools/gwsim/GatewaySim.h"

namespace testing_support {

struct RelayOptions {
  std::string ServerId = "S01";
  std::string Seq = "3";
  std::string ListenIp = "127.0.0.1";
  std::string AltIp = "10.0.0.9";
  std::string ListenPort;        // empty: a free port
  bool WaitForListener = true;   // wait for WM_SVR_STARTED
  bool AutoStart = true;         // the gateway answers the registration with a start
  // Runs with the program folder and the process before the start (files
  // the start-up reads, environment variables).
  std::function<void(ServerProcess&)> BeforeStart;
  int StdoutFd = -1;             // the program's standard output; -1: a file
  // Another server's gateway to register with (that server first); null: a
  // gateway of its own.
  gwsim::GatewaySim* SharedGateway = nullptr;
};

class RelayServer {
 public:
  explicit RelayServer(RelayOptions options = {});
  ~RelayServer();

  gwsim::GatewaySim& Gateway() { return *FGatewayInUse; }
  // The gateway's session of this server's link.
  size_t Session() const { return FSession; }
  ServerProcess& Process() { return FProcess; }
  TestHost& Host() { return *FHost; }
  int ListenPort() const { return FListenPort; }

  // A client connected and logged in under id; the login reply is read.
  TestClient Login(const std::string& id, const std::string& name = "Name",
                   int receiveBuffer = 0);
  // The same, once the gateway routes to this server for id (it has taken
  // the login notice).
  TestClient LoginKnown(const std::string& id, int receiveBuffer = 0);
  // The system log as text (CP949), and waits on it (texts in UTF-8).
  std::string Log() const { return FProcess.SystemLog(); }
  bool WaitForLog(const std::string& utf8Text,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return FProcess.WaitForLog(utf8Text, limit);
  }
  size_t CountInLog(const std::string& utf8Text) const;

 private:
  ServerProcess FProcess;  // first: it points QUILLET_WINDOWS at its folder
  std::unique_ptr<TestHost> FHost;
  std::unique_ptr<gwsim::GatewaySim> FGateway;  // its own, unless shared
  gwsim::GatewaySim* FGatewayInUse = nullptr;
  size_t FSession = 0;
  int FListenPort = 0;
};

}  // namespace testing_support
