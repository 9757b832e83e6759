#include "FuzzServer.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <stdexcept>

#include "platform/Application.h"
#include "support/RetryCalls.h"
#include "support/ServerProcess.h"

namespace fuzzing {
namespace {

FuzzServer* gServer = nullptr;

// The fuzzer ends the process with exit() while the server's threads run,
// and tearing the server down then would meet objects that exit() has
// already destroyed. So the end removes the server's folder and ends the
// process at once; the fuzzer has printed its report by then.
void EndProcess() {
  std::error_code ignored;
  std::filesystem::remove_all(gServer->Server().Folder(), ignored);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

FuzzServer& FuzzServer::Get() {
  if (!gServer) {
    gServer = new FuzzServer;
    std::atexit(EndProcess);
  }
  return *gServer;
}

FuzzServer::FuzzServer() : FGateway(std::make_unique<gwsim::GatewaySim>()) {
  // The log view's mirror on standard output would drown the fuzzer's own
  // report (on standard error).
  if (std::FILE* quiet = std::freopen("/dev/null", "w", stdout)) (void)quiet;
  testing_support::InProcessOptions options;
  options.GatewayPort = FGateway->Port();
  FServer = std::make_unique<testing_support::InProcessServer>(options);
  // The simulator answers the registration with the start command, which
  // opens the listener on the gateway reader's thread.
  bool listening = testing_support::WaitUntil([&] {
    plat::Application.ProcessMessages();
    return FServer->Form().TCP_MsgServer.Active();
  });
  if (!listening) throw std::runtime_error("the listener did not start");
  for (const char* id : {"user1", "user2"}) FReaders.push_back(FServer->LoggedInClient(id));
  for (auto& reader : FReaders) FDrains.emplace_back([this, &reader] { Drain(reader); });
}

void FuzzServer::Drain(testing_support::TestClient& client) {
  char buf[65536];
  while (testing_support::RetryInterrupted(
             [&] { return ::recv(client.Fd(), buf, sizeof buf, 0); }) > 0) {
  }
}

}  // namespace fuzzing
