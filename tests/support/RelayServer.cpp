/*
 * Starts the server as a separate process between a test host and a simulated gateway, either its
 * own or a shared one. Host and gateway must exist first, because the command line carries the
 * host's handle and the gateway's port. Construction returns once the server has registered and,
 * if asked for, its listener has started.
 */
#include "RelayServer.h"

#include <stdexcept>

#include "platform/Text.h"
#include "server/Msg_SvrConst.h"
#include "tools/msgclient/ClientPackets.h"

namespace testing_support {

RelayServer::RelayServer(RelayOptions options) {
  FHost = std::make_unique<TestHost>();
  if (options.SharedGateway) {
    FGatewayInUse = options.SharedGateway;
  } else {
    FGateway = std::make_unique<gwsim::GatewaySim>();
    FGatewayInUse = FGateway.get();
  }
  FGatewayInUse->SetAutoStart(options.AutoStart);
  // The count before the start is also the new session's index: with 2 sessions present this
  // server becomes session 2, and the wait below is for 3. Servers sharing a gateway therefore
  // have to be started one after another.
  FSession = FGatewayInUse->SessionCount();
  std::string port = options.ListenPort;
  if (port.empty()) {
    FListenPort = FreePort();
    port = std::to_string(FListenPort);
  } else {
    FListenPort = plat::StrToIntDef(port, DEFAULT_LISTEN_PORT);
  }
  if (options.BeforeStart) options.BeforeStart(FProcess);
  FProcess.Start("x," + options.ServerId + "," + options.Seq + "," + options.ListenIp + "," +
                 options.AltIp + "," + port + "," + std::to_string(FHost->Handle()) +
                 ",127.0.0.1," + std::to_string(FGatewayInUse->Port()),
                 options.StdoutFd);
  if (!FGatewayInUse->WaitForSessions(FSession + 1, std::chrono::seconds(10)))
    throw std::runtime_error("the server did not register");
  if (options.WaitForListener && !FHost->WaitFor(WM_SVR_STARTED))
    throw std::runtime_error("the listener did not start");
}

// Stopping in the destructor body ends the server before the members, its host and own gateway
// among them, are destroyed.
RelayServer::~RelayServer() { FProcess.Stop(); }

TestClient RelayServer::Login(const std::string& id, const std::string& name,
                              int receiveBuffer) {
  TestClient client(FListenPort, receiveBuffer);
  client.Send(msgclient::LoginPacket(id, name));
  auto reply = client.Read(TLoginResultPacket::SizeOf);
  if (!reply || rec::GetU32(reply->data(), 0) != MSG_LOGINRESULT)
    throw std::runtime_error("no login reply for " + id);
  return client;
}

TestClient RelayServer::LoginKnown(const std::string& id, int receiveBuffer) {
  TestClient client = Login(id, "Name", receiveBuffer);
  // The login reply does not prove that the gateway knows the user yet. Comparing with FSession
  // also rules out the same id held by another server on a shared gateway.
  if (!WaitUntil([&] { return Gateway().SessionOf(id) == FSession; }, std::chrono::seconds(10)))
    throw std::runtime_error("the gateway did not take the login of " + id);
  return client;
}

size_t RelayServer::CountInLog(const std::string& utf8Text) const {
  return CountOccurrences(Log(), plat::Cp949(utf8Text));
}

}  // namespace testing_support
