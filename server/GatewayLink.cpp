// The gateway link: connecting, registering, starting the gateway threads,
// and reconnecting by timer.
#include "Msg_SvrConst.h"
#include "Msg_SvrMain.h"
#include "platform/Text.h"

void TMainForm::GateWayConnect() {
  try {
    GateWayTCPClient.Host = FGateWayHost;
    GateWayTCPClient.Port = plat::StrToIntDef(FGateWayPort, DEFAULT_GATEWAY_PORT);
    if (GateWayTCPClient.Connected()) GateWayTCPClient.Disconnect();
    GateWayTCPClient.Connect(GATEWAY_CONNECT_TIMEOUT_MS);
  } catch (...) {
    AddSystemLog("GateWayConnect Except ");
  }
}

void TMainForm::Timer2Timer() {}
void TMainForm::GateWayWrite(const uint8_t*, uint32_t) {}
