#include "GateWayWriteThread.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <iterator>

#include "Msg_SvrConst.h"
#include "Msg_SvrMain.h"
#include "platform/Text.h"

TGateWayWriteThread::~TGateWayWriteThread() {
  Terminate();
  WaitFor();
  Destroy();
}

namespace {

// Set on client connection threads: they may wait for room in the queue, and
// this tells when their connection has ended.
thread_local std::function<bool()> tConnectionGone;

// How often a waiting client thread looks whether its connection has ended;
// room and the writer's end wake it at once.
constexpr std::chrono::milliseconds kGoneLook{20};

}  // namespace

void TGateWayWriteThread::WaitForRoomOnThisThread(std::function<bool()> gone) {
  tConnectionGone = std::move(gone);
}

bool TGateWayWriteThread::WholePacket(const uint8_t* bytes, uint32_t count) {
  uint8_t head[TPacketHeader::SizeOf] = {};
  std::copy(bytes, bytes + std::min<uint32_t>(count, TPacketHeader::SizeOf), head);
  TPacketHeader header = TPacketHeader::Read(head);
  // A count below the header's own 8 bytes holds no whole packet, whatever
  // its bytes say.
  if (count >= TPacketHeader::SizeOf && count == header.Size) return true;
  static const std::string prefix = plat::Cp949("ㅇ GateWay Error : GateWayWrite Error : Cmd = ");
  FMainForm->AddSystemLog(prefix + std::to_string(header.Cmd) + " Size = " +
                          std::to_string(header.Size) + " BuffSize = " + std::to_string(count));
  return false;
}

void TGateWayWriteThread::GateWayWrite(const uint8_t* bytes, uint32_t count) {
  if (WholePacket(bytes, count)) Queue(TBytes(bytes, bytes + count));
}

void TGateWayWriteThread::GateWayWrite(TBytes&& packet) {
  if (WholePacket(packet.data(), static_cast<uint32_t>(packet.size()))) Queue(std::move(packet));
}

void TGateWayWriteThread::Queue(TBytes&& packet) {
  if (FEnded.load()) return;  // never to be sent
  // Only client connection threads wait: the gateway's own threads and the
  // main thread must never stop on a gateway that does not read (the
  // dispatcher's returns would wait on the very link they answer). What they
  // queue grows only as fast as the gateway itself sends.
  if (!tConnectionGone) {
    FDataList.Add(std::move(packet));
    return;
  }
  auto stop = [this] { return tConnectionGone() || FEnded.load() || Terminated(); };
  if (FDataList.AddWhenRoom(std::move(packet), FQueueLimit, kGoneLook.count(), stop)) return;
  if (FEnded.load()) return;
  if (Terminated()) {
    FDataList.Add(std::move(packet));  // the writer is ending: dropped with the queue
    return;
  }
  const TPacketHeader header = TPacketHeader::Read(packet.data());
  FMainForm->AddSystemLog("o GateWay : GateWayWrite Wait End, Connection Closed : Cmd = " +
                          std::to_string(header.Cmd) + " Size = " + std::to_string(header.Size));
}

void TGateWayWriteThread::ReleaseWaiters(bool ended) {
  if (ended) FEnded.store(true);
  FDataList.Wake();
}

void TGateWayWriteThread::WakeForTerminate() { ReleaseWaiters(false); }

void TGateWayWriteThread::SendQueued(plat::TIdTCPConnection& link, plat::TIdTCPClient& client) {
  std::deque<TBytes> batch;
  FDataList.Locked([&](std::deque<TBytes>& q) { batch.swap(q); });
  // One send for as many packets as one call takes; a failed packet is
  // dropped, not retried, and what follows it waits for the next link.
  constexpr size_t kPartsPerSend = 256;
  iovec parts[kPartsPerSend];
  size_t next = 0;
  while (next < batch.size()) {
    const size_t first = next;
    int count = 0;
    for (; next < batch.size() && count < static_cast<int>(kPartsPerSend); ++next, ++count)
      parts[count] = {batch[next].data(), batch[next].size()};
    int err = 0;
    size_t done = link.WriteGather(parts, count, err);
    if (err == 0) continue;
    size_t failed = first;
    while (done >= batch[failed].size()) done -= batch[failed++].size();
    const std::string why =
        err == ENOTCONN ? plat::EIdNotConnected().what() : plat::EIdSocketError(err).what();
    FMainForm->AddSystemLog("o GateWay : GateWay WriteBuffer Exception :" + why);
    client.Disconnect();
    FDataList.Locked([&](std::deque<TBytes>& q) {
      q.insert(q.begin(), std::make_move_iterator(batch.begin() + static_cast<ptrdiff_t>(failed) + 1),
               std::make_move_iterator(batch.end()));
    });
    return;
  }
}

void TGateWayWriteThread::Run() {
  plat::TIdTCPClient& client = FMainForm->GateWayTCPClient;
  // The connection first, then Tag: a reconnection raises Tag before it
  // makes the new connection, so a new link is never used before its
  // registration has been written.
  client.Refresh(FLink, FLinkSeen);
  const auto& link = FLink;
  if (!link || !link->Connected() || client.Tag.load() == GATEWAY_CLIENT_DISABLE) {
    Sleep(kIdlePassMs);  // the idle count waits for the link too
    return;
  }
  if (FDataList.Count() > 0) {
    SendQueued(*link, client);
    FIdleCount = 0;
    return;
  }
  if (FIdleCount > kKeepAliveIdlePasses) {
    uint8_t keepAlive[TPacketHeader::SizeOf];
    TPacketHeader{MSG_KEEPALIVE, TPacketHeader::SizeOf}.Write(keepAlive);
    GateWayWrite(keepAlive, sizeof keepAlive);
    FIdleCount = 0;
    return;
  }
  ++FIdleCount;
  // An idle pass lasts 200 ms, but a packet queued meanwhile ends it at once
  // (the next pass sends it and starts the count afresh).
  FDataList.WaitForItem(kIdlePassMs, [this] { return Terminated(); });
}

void TGateWayWriteThread::AfterRun() {
  TGateWayWriteThread* self = this;
  FMainForm->FGateWayWriteThread.compare_exchange_strong(self, nullptr);
  ReleaseWaiters(true);
}

void TGateWayWriteThread::DoDestroy() {
  ReleaseWaiters(true);
  FDataList.Clear();
  FLink.reset();
}
