#include "GateWayWriteThread.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <iterator>

#include "Msg_SvrConst.h"
#include "Msg_SvrMain.h"
#include "PacketBuffers.h"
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

// What a client connection thread holds back to send together, and whether
// its client's next packet is there already.
thread_local std::vector<TBytes> tHeld;
thread_local std::function<bool()> tMoreComing;

// How often a waiting client thread looks whether its connection has ended;
// room and the writer's end wake it at once.
constexpr std::chrono::milliseconds kGoneLook{20};

// Packets a client thread queues together that come to less than this go in
// one item of their own size rather than in a block.
constexpr size_t kSmallItemBytes = 8u << 10;

// Where the packet that holds byte `at` of a queue item ends: the item's
// packets lie back to back from its start, each as long as its Size.
size_t PacketEnd(const TBytes& item, size_t at) {
  size_t begin = 0;
  while (begin + TPacketHeader::SizeOf <= item.size()) {
    const size_t size = TPacketHeader::Read(item.data() + begin).Size;
    if (size < TPacketHeader::SizeOf || size > item.size() - begin) break;  // never so queued
    if (at < begin + size) return begin + size;
    begin += size;
  }
  return item.size();
}

}  // namespace

void TGateWayWriteThread::WaitForRoomOnThisThread(std::function<bool()> gone,
                                                  std::function<bool()> moreComing) {
  tConnectionGone = std::move(gone);
  tMoreComing = std::move(moreComing);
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
  if (tConnectionGone) {
    tHeld.push_back(std::move(packet));
    if (!tMoreComing || !tMoreComing()) SendHeld();
    return;
  }
  // Anything else goes out at once when nothing is ahead of it, so the
  // writer needs waking only when the gateway does not keep up.
  std::vector<TBytes> one;
  one.push_back(std::move(packet));
  if (!SendNow(one)) FDataList.Add(std::move(one.front()));
}

void TGateWayWriteThread::SendHeld() {
  if (tHeld.empty()) return;
  // Taken out first: a wait for room below hands over what the thread holds
  // (its log lines) and must find no packets left to hand.
  std::vector<TBytes> held;
  held.swap(tHeld);
  if (FEnded.load()) return;
  if (!SendNow(held)) {
    QueueInLine(held);
    return;
  }
  for (TBytes& packet : held) KeepPacketBuffer(std::move(packet));
}

void TGateWayWriteThread::DropHeld() { tHeld.clear(); }

void TGateWayWriteThread::QueueInLine(std::vector<TBytes>& packets) {
  // Packets of a few kilobytes in all go in one item of their own size;
  // more are packed into blocks of one size that go round (see
  // PacketBuffers.h), and a packet larger than a block goes as it is. The
  // packets' own buffers stay with this thread.
  size_t total = 0;
  for (const TBytes& packet : packets) total += packet.size();
  thread_local std::vector<TBytes> items;
  items.clear();
  TBytes block;
  for (TBytes& packet : packets) {
    if (packet.size() > kQueueBlockBytes) {
      if (!block.empty()) items.push_back(std::move(block));
      block = TBytes();
      items.push_back(std::move(packet));
      continue;
    }
    if (block.capacity() - block.size() < packet.size()) {
      if (!block.empty()) items.push_back(std::move(block));
      if (total < kSmallItemBytes) {
        block = TBytes();
        block.reserve(total);
      } else {
        block = TakeQueueBuffer();
      }
    }
    block.insert(block.end(), packet.begin(), packet.end());
  }
  if (!block.empty()) items.push_back(std::move(block));

  // Only client connection threads wait: the gateway's own threads and the
  // main thread must never stop on a gateway that does not read (the
  // dispatcher's returns would wait on the very link they answer). What they
  // queue grows only as fast as the gateway itself sends.
  auto stop = [this] { return tConnectionGone() || FEnded.load() || Terminated(); };
  const bool queued = FDataList.AddAllWhenRoom(items, FQueueLimit, kGoneLook.count(), stop);
  struct Kept {  // queued or dropped, the packets' buffers serve the next ones
    std::vector<TBytes>& Packets;
    ~Kept() {
      for (TBytes& packet : Packets) KeepPacketBuffer(std::move(packet));
      items.clear();
    }
  } kept{packets};
  if (queued || FEnded.load()) return;
  if (Terminated()) return;  // the writer is ending: they would go with its queue
  for (const TBytes& item : items) {
    for (size_t at = 0; at + TPacketHeader::SizeOf <= item.size();) {
      const TPacketHeader header = TPacketHeader::Read(item.data() + at);
      FMainForm->AddSystemLog("o GateWay : GateWayWrite Wait End, Connection Closed : Cmd = " +
                              std::to_string(header.Cmd) + " Size = " + std::to_string(header.Size));
      at = PacketEnd(item, at);
    }
  }
}

bool TGateWayWriteThread::LinkUsable(const plat::TIdTCPClient& client) const {
  // The connection first, then Tag: a reconnection raises Tag before it
  // makes the new connection, so a new link is never used before its
  // registration has been written.
  return FLink && FLink->Connected() && client.Tag.load() != GATEWAY_CLIENT_DISABLE;
}

void TGateWayWriteThread::SendFailed(plat::TIdTCPClient& client, int err) {
  const std::string why =
      err == ENOTCONN ? plat::EIdNotConnected().what() : plat::EIdSocketError(err).what();
  FMainForm->AddSystemLog("o GateWay : GateWay WriteBuffer Exception :" + why);
  client.Disconnect();
}

bool TGateWayWriteThread::SendNow(std::vector<TBytes>& packets) {
  std::unique_lock<std::mutex> send(FSendLock, std::try_to_lock);
  if (!send.owns_lock()) return false;
  plat::TIdTCPClient& client = FMainForm->GateWayTCPClient;
  client.Refresh(FLink, FLinkSeen);
  if (!LinkUsable(client) || FDataList.Count() > 0) return false;
  FSentAtOnce.store(true, std::memory_order_relaxed);
  constexpr int kPartsPerSend = 16;  // a small frame: this runs on connection threads
  size_t next = 0;     // the first packet not wholly sent
  size_t partial = 0;  // its bytes that went out already
  while (next < packets.size()) {
    iovec parts[kPartsPerSend];
    int count = 0;
    for (size_t i = next; i < packets.size() && count < kPartsPerSend; ++i) {
      const size_t skip = i == next ? partial : 0;
      parts[count++] = {packets[i].data() + skip, packets[i].size() - skip};
    }
    size_t wanted = 0;
    for (int i = 0; i < count; ++i) wanted += parts[i].iov_len;
    int err = 0;
    size_t left = FLink->WriteAvailable(parts, count, err);
    const bool full = err == 0 && left < wanted;
    while (next < packets.size() && left >= packets[next].size() - partial) {
      left -= packets[next].size() - partial;
      partial = 0;
      ++next;
    }
    partial += left;
    if (err != 0) {
      // The packet under way is dropped, as one of the writer's would be;
      // the rest wait for the next link.
      SendFailed(client, err);
      partial = 0;
      ++next;
    }
    if (err != 0 || full) {
      // What the socket did not take is first in line for the writer.
      if (partial > 0)
        packets[next].erase(packets[next].begin(),
                            packets[next].begin() + static_cast<ptrdiff_t>(partial));
      FDataList.Locked([&](std::deque<TBytes>& q) {
        q.insert(q.begin(), std::make_move_iterator(packets.begin() + static_cast<ptrdiff_t>(next)),
                 std::make_move_iterator(packets.end()));
      });
      FFrontIsRest = partial > 0;
      FDataList.Wake();
      return true;
    }
  }
  return true;
}

void TGateWayWriteThread::ReleaseWaiters(bool ended) {
  if (ended) FEnded.store(true);
  FDataList.Wake();
}

void TGateWayWriteThread::WakeForTerminate() { ReleaseWaiters(false); }

void TGateWayWriteThread::SendQueued(plat::TIdTCPConnection& link, plat::TIdTCPClient& client) {
  // FSendLock is held: nobody sends at once while the batch goes out.
  std::deque<TBytes> batch;
  FDataList.Locked([&](std::deque<TBytes>& q) { batch.swap(q); });
  const bool frontIsRest = FFrontIsRest;
  FFrontIsRest = false;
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
    if (err == 0) {
      if (next == batch.size()) ReturnQueueBuffers(batch);  // for the next packets queued
      continue;
    }
    size_t failed = first;
    while (done >= batch[failed].size()) done -= batch[failed++].size();
    SendFailed(client, err);
    // The packet under way is dropped; the packets behind it in its item,
    // and the items behind that, wait for the next link.
    TBytes& item = batch[failed];
    const size_t end = failed == 0 && frontIsRest ? item.size() : PacketEnd(item, done);
    item.erase(item.begin(), item.begin() + static_cast<ptrdiff_t>(end));
    const auto rest = batch.begin() + static_cast<ptrdiff_t>(failed) + (item.empty() ? 1 : 0);
    FDataList.Locked([&](std::deque<TBytes>& q) {
      q.insert(q.begin(), std::make_move_iterator(rest), std::make_move_iterator(batch.end()));
    });
    return;
  }
}

void TGateWayWriteThread::Run() {
  plat::TIdTCPClient& client = FMainForm->GateWayTCPClient;
  {
    std::unique_lock<std::mutex> send(FSendLock);
    client.Refresh(FLink, FLinkSeen);
    if (!LinkUsable(client)) {
      send.unlock();
      Sleep(kIdlePassMs);  // the idle count waits for the link too
      return;
    }
    if (FDataList.Count() > 0) {
      SendQueued(*FLink, client);
      FIdleCount = 0;
      return;
    }
  }
  // A pass in which packets went out without the writer is not idle.
  if (FSentAtOnce.exchange(false, std::memory_order_relaxed)) FIdleCount = 0;
  if (FIdleCount > kKeepAliveIdlePasses) {
    uint8_t keepAlive[TPacketHeader::SizeOf];
    TPacketHeader{MSG_KEEPALIVE, TPacketHeader::SizeOf}.Write(keepAlive);
    GateWayWrite(keepAlive, sizeof keepAlive);
    FIdleCount = 0;
    return;
  }
  // After a whole pass with nothing to send, the buffers of a burst go back.
  if (FIdleCount > 0) TrimQueueBufferStock();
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
  std::lock_guard<std::mutex> send(FSendLock);
  FLink.reset();
}
