// The real program against a gateway that the test plays itself: the link is
// a plain socket that the test reads and writes as it pleases (a gateway that
// stops reading, answers with blocking writes, or drops the link).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "ServerProcess.h"
#include "TestClient.h"
#include "TestHost.h"

namespace testing_support {

class ScriptedGateway {
 public:
  // Starts the program, accepts its link, takes the registration and starts
  // its client listener. Raises std::runtime_error when any of it fails.
  // beforeStart runs with the process before it starts (its environment);
  // listenPort 0 takes a free port.
  explicit ScriptedGateway(const std::function<void(ServerProcess&)>& beforeStart = nullptr,
                           int listenPort = 0);

  // The current link.
  TestClient& Link() { return FLink; }
  // Takes the next link (the program's reconnection) and its registration;
  // false when none came within the limit.
  bool AcceptAgain(std::chrono::milliseconds limit);
  ServerProcess& Process() { return FProcess; }
  TestHost& Host() { return FHost; }
  int ListenPort() const { return FListenPort; }
  // A client logged in under id; the login notice the program sends the
  // gateway is left on the link.
  TestClient Login(const std::string& id);

 private:
  ServerProcess FProcess;  // first: it points QUILLET_WINDOWS at its folder
  TestHost FHost;
  TestListener FListener;
  TestClient FLink;
  int FListenPort = 0;
};

}  // namespace testing_support
