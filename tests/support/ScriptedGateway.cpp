/*
 * Starts the program with settings that name the test's own listener and window, then plays the
 * gateway's part over FLink. The constructor has to take the registration before it sends the
 * start, because FLink is closed until a connection is accepted. The sign that clients may connect
 * comes through FHost, not over the link.
 */
#include "ScriptedGateway.h"

#include <stdexcept>

#include "Packets.h"
#include "server/Msg_SvrConst.h"
#include "server/Msg_SvrRecord.h"
#include "tools/msgclient/ClientPackets.h"

namespace testing_support {

ScriptedGateway::ScriptedGateway(const std::function<void(ServerProcess&)>& beforeStart,
                                 int listenPort)
    : FListenPort(listenPort != 0 ? listenPort : FreePort()) {
  if (beforeStart) beforeStart(FProcess);
  FProcess.Start("x,S01,3,127.0.0.1,," + std::to_string(FListenPort) + "," +
                 std::to_string(FHost.Handle()) + ",127.0.0.1," + std::to_string(FListener.Port()));
  if (!AcceptAgain(std::chrono::seconds(10))) throw std::runtime_error("the server did not register");
  if (!FLink.Send(HeaderPacket(ADMIN_SERVER_START, 8)) || !FHost.WaitFor(WM_SVR_STARTED))
    throw std::runtime_error("the listener did not start");
}

bool ScriptedGateway::AcceptAgain(std::chrono::milliseconds limit) {
  // The old link is closed by this assignment even when no new one came.
  FLink = FListener.Accept(limit);
  return FLink.IsOpen() && FLink.Read(TServerRegisterPacket::SizeOf, limit).has_value();
}

TestClient ScriptedGateway::Login(const std::string& id) {
  TestClient client(FListenPort);
  if (!client.Send(msgclient::LoginPacket(id, "Name")) ||
      !client.Read(TLoginResultPacket::SizeOf).has_value())
    throw std::runtime_error("no login reply for " + id);
  return client;
}

}  // namespace testing_support
