// Fuzz target for what the gateway sends: each input is cut into packets by
// their headers, as the gateway reader cuts its stream, and each packet is
// queued where the reader would queue it (state changes for the status
// batcher, everything else for the dispatcher). Deliveries reach two
// logged-in clients and the simulated gateway. The server must stay sound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "FuzzServer.h"
#include "platform/Application.h"
#include "server/GateWayProcessThread.h"
#include "server/GateWayStatusThread.h"
#include "server/Msg_SvrConst.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMainForm& form = fuzzing::FuzzServer::Get().Server().Form();
  TGateWayProcessThread* process = form.FGateWayProcessThread.load();
  TGateWayStatusThread* status = form.FGateWayStatusThread.load();
  if (!process || !status) return 0;
  size_t at = 0;
  while (size - at >= TPacketHeader::SizeOf) {
    TPacketHeader h = TPacketHeader::Read(data + at);
    // The reader refuses such a header and drops the link.
    if (h.Size < TPacketHeader::SizeOf || h.Size > size - at) break;
    TBytes packet(data + at, data + at + h.Size);
    at += h.Size;
    if (h.Cmd == ADMIN_SERVER_START || h.Cmd == ADMIN_SERVER_DISCONNECT) continue;
    (h.Cmd == MSG_CURSTATE ? status->FDataList : process->FDataList).Add(std::move(packet));
  }
  // Handled once the queue is empty again: the dispatcher removes a packet
  // only after handling it. State changes are left to gather and go out in
  // the batcher's own time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (process->FDataList.Count() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  // The log view's work waits for the main thread, which this one is.
  plat::Application.ProcessMessages();
  return 0;
}
