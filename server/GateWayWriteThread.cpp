#include "GateWayWriteThread.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <iterator>
#include <utility>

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

// How often a waiting client thread looks whether its connection has ended;
// room and the writer's end wake it at once.
constexpr std::chrono::milliseconds kGoneLook{20};

// Packets a client thread queues together that come to less than this go in
// one item of their own size rather than in a block.
constexpr size_t kSmallItemBytes = 8u << 10;

// The first packet boundary at or after byte `at` of a queue item whose
// packets lie back to back from byte `from`, each as long as its Size (the
// item's end when there is none).
size_t BoundaryFrom(const TBytes& item, size_t from, size_t at) {
  size_t begin = from;
  while (begin < at && begin + TPacketHeader::SizeOf <= item.size()) {
    const size_t size = TPacketHeader::Read(item.data() + begin).Size;
    if (size < TPacketHeader::SizeOf || size > item.size() - begin) break;  // never so queued
    begin += size;
  }
  return begin >= at ? begin : item.size();
}

// What a client connection thread holds back to send together: its packets
// back to back in blocks that go round (see PacketBuffers.h), a packet larger
// than a block as it is; and a block kept for the next packets.
struct THeld {
  std::vector<TBytes> Items;
  size_t Bytes = 0;
  TBytes Spare;

  void Append(const uint8_t* head, size_t headSize, const uint8_t* rest, size_t restSize) {
    const size_t size = headSize + restSize;
    if (size > kQueueBlockBytes || Items.empty()) {
      // The first packet of a batch (often the only one) in a buffer of its
      // own size; a packet larger than a block too.
      TBytes packet = size <= kQueueBlockBytes ? TakePacketBuffer() : TBytes();
      packet.reserve(size);
      packet.insert(packet.end(), head, head + headSize);
      packet.insert(packet.end(), rest, rest + restSize);
      Items.push_back(std::move(packet));
    } else {
      if (Items.back().capacity() != kQueueBlockBytes ||
          kQueueBlockBytes - Items.back().size() < size) {
        Items.push_back(Spare.capacity() == kQueueBlockBytes ? std::move(Spare) : TakeQueueBuffer());
        Spare = TBytes();
      }
      TBytes& block = Items.back();
      block.insert(block.end(), head, head + headSize);
      block.insert(block.end(), rest, rest + restSize);
    }
    Bytes += size;
  }
  // Items are taken; their emptied blocks come back through Recycle.
  std::vector<TBytes> Take() {
    std::vector<TBytes> items;
    items.swap(Items);
    Bytes = 0;
    return items;
  }
  // Items taken and not handed over after all are held again.
  void Restore(std::vector<TBytes>&& items) {
    Items = std::move(items);
    for (const TBytes& item : Items) Bytes += item.size();
  }
  // Buffers that are done with: one block is kept for the next packets, the
  // other blocks go to the stock, a packet's own buffer to the spares.
  void Recycle(std::vector<TBytes>& items) {
    for (TBytes& item : items) {
      if (item.capacity() != kQueueBlockBytes) {
        KeepPacketBuffer(std::move(item));
      } else if (Spare.capacity() != kQueueBlockBytes) {
        item.clear();
        Spare = std::move(item);
      }
    }
    ReturnQueueBuffers(items);
  }
};

thread_local THeld tHeld;
thread_local std::function<bool()> tMoreComing;
// Room this client connection thread reserved in the queue (ReserveRoom),
// and the part of it whose packet is still being read: that part stays
// reserved until its packet is handed over or the command ends without one
// (ReleaseUnusedRoom), whatever the thread sends while it waits for the body.
thread_local size_t tReserved = 0;
thread_local size_t tPending = 0;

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
  if (!WholePacket(bytes, count) || FEnded.load()) return;
  if (tConnectionGone) {
    tPending = 0;  // the packet its room was reserved for, if any
    tHeld.Append(bytes, count, nullptr, 0);
    SendHeldUnlessMoreComing();
    return;
  }
  QueueAtOnce(TBytes(bytes, bytes + count));
}

void TGateWayWriteThread::GateWayWrite(TBytes&& packet) {
  if (!WholePacket(packet.data(), static_cast<uint32_t>(packet.size())) || FEnded.load()) return;
  if (tConnectionGone) {
    tPending = 0;  // the packet its room was reserved for, if any
    if (packet.size() > kQueueBlockBytes || tHeld.Items.empty()) {
      tHeld.Items.push_back(std::move(packet));  // as it is (see THeld::Append)
      tHeld.Bytes += tHeld.Items.back().size();
    } else {
      tHeld.Append(packet.data(), packet.size(), nullptr, 0);
      KeepPacketBuffer(std::move(packet));
    }
    SendHeldUnlessMoreComing();
    return;
  }
  QueueAtOnce(std::move(packet));
}

void TGateWayWriteThread::GateWayWrite(const TPacketHeader& header, const uint8_t* body) {
  if (header.Size < TPacketHeader::SizeOf || FEnded.load()) return;
  uint8_t head[TPacketHeader::SizeOf];
  header.Write(head);
  if (tConnectionGone) {
    tPending = 0;  // the packet its room was reserved for, if any
    tHeld.Append(head, sizeof head, body, header.Size - sizeof head);
    SendHeldUnlessMoreComing();
    return;
  }
  TBytes packet(head, head + sizeof head);
  packet.insert(packet.end(), body, body + (header.Size - sizeof head));
  QueueAtOnce(std::move(packet));
}

void TGateWayWriteThread::SendHeldUnlessMoreComing() {
  // Never waits here, in the middle of a packet: what finds no room goes
  // with the rest of the thread's work (TMainForm::SendHeldWork).
  if (!tMoreComing || !tMoreComing()) SendHeld(/*mayWait=*/false);
}

void TGateWayWriteThread::QueueAtOnce(TBytes&& packet) {
  // Anything but a client thread's packet goes out at once when nothing is
  // ahead of it, so the writer needs waking only when the gateway does not
  // keep up.
  std::vector<TBytes> one;
  one.push_back(std::move(packet));
  if (!SendNow(one)) FDataList.Add(std::move(one.front()));
}

bool TGateWayWriteThread::ReserveRoom(size_t size) {
  if (!tConnectionGone || FEnded.load()) return true;  // queued at once, or dropped
  // What the thread holds without room of its own goes first: it never
  // waits for room while it keeps room reserved (threads that did could
  // hold all the room between them, each waiting for more).
  if (tReserved == 0 && !tHeld.Items.empty() && !SendHeld(/*mayWait=*/false)) {
    plat::BeforeBlock();  // the thread's own hand-over: it counts what waits
    if (!tHeld.Items.empty()) SendHeld(/*mayWait=*/true);
  }
  const size_t weight = size + plat::kQueuedItemOverhead;
  auto stop = [this] { return tConnectionGone() || FEnded.load() || Terminated(); };
  if (!FDataList.Reserve(weight, FQueueLimit, kGoneLook.count(), stop)) return FEnded.load();
  tReserved += weight;
  tPending += weight;
  return true;
}

void TGateWayWriteThread::ReleaseUnusedRoom() {
  if (tPending == 0) return;
  const size_t unused = std::exchange(tPending, 0);
  tReserved -= std::min(unused, tReserved);
  FDataList.Unreserve(unused);
}

size_t TGateWayWriteThread::HeldBytes() { return tHeld.Bytes; }

bool TGateWayWriteThread::SendHeld(bool mayWait) {
  if (tReserved > tPending) {
    // What the thread reserved room for goes now, whatever else it holds;
    // room for a body still on its way stays reserved.
    const size_t reserved = tReserved - tPending;
    tReserved = tPending;
    std::vector<TBytes> held = tHeld.Take();
    if (!held.empty() && !FEnded.load() && !SendNow(held)) FDataList.AddAllReserved(held, reserved);
    else FDataList.Unreserve(reserved);
    tHeld.Recycle(held);
    return true;
  }
  if (tHeld.Items.empty()) return true;
  if (tPending > 0) mayWait = false;  // never waits while it keeps room (see ReserveRoom)
  std::vector<TBytes> held = tHeld.Take();
  if (!FEnded.load() && !SendNow(held) && !QueueInLine(held, mayWait)) {
    tHeld.Restore(std::move(held));  // no room now: they wait for it later
    return false;
  }
  tHeld.Recycle(held);
  return true;
}

void TGateWayWriteThread::DropHeld() {
  tReserved = tPending = 0;  // the writer that held it is gone
  std::vector<TBytes> held = tHeld.Take();
  tHeld.Recycle(held);
}

void TGateWayWriteThread::ReleaseHeldBlock() {
  std::vector<TBytes> spare(1);
  spare.front().swap(tHeld.Spare);
  ReturnQueueBuffers(spare);
}

bool TGateWayWriteThread::QueueInLine(std::vector<TBytes>& items, bool mayWait) {
  // A few kilobytes in all go as one item of their own size (the blocks
  // stay with this thread); more, or a packet alone, go as they are.
  size_t total = 0;
  for (const TBytes& item : items) total += item.size();
  thread_local std::vector<TBytes> small(1);
  std::vector<TBytes>* queued = &items;
  if (total < kSmallItemBytes && items.size() > 1) {
    TBytes& one = small.front();
    one = TBytes();
    one.reserve(total);
    for (const TBytes& item : items) one.insert(one.end(), item.begin(), item.end());
    queued = &small;
  }
  // Only client connection threads wait: the gateway's own threads and the
  // main thread must never stop on a gateway that does not read (the
  // dispatcher's returns would wait on the very link they answer). What they
  // queue grows only as fast as the gateway itself sends.
  auto stop = [this] { return tConnectionGone() || FEnded.load() || Terminated(); };
  struct Emptied {  // queued or dropped, nothing stays behind in the small item
    std::vector<TBytes>& Small;
    ~Emptied() { Small.front() = TBytes(); }
  } emptied{small};
  if (!mayWait) return FDataList.AddAllIfRoom(*queued, FQueueLimit);
  if (FDataList.AddAllWhenRoom(*queued, FQueueLimit, kGoneLook.count(), stop)) return true;
  if (FEnded.load() || Terminated()) return true;  // the writer is ending: they would go with its queue
  for (const TBytes& item : *queued) {
    for (size_t at = 0; at + TPacketHeader::SizeOf <= item.size();) {
      const TPacketHeader header = TPacketHeader::Read(item.data() + at);
      FMainForm->AddSystemLog("o GateWay : GateWayWrite Wait End, Connection Closed : Cmd = " +
                              std::to_string(header.Cmd) + " Size = " + std::to_string(header.Size));
      at = BoundaryFrom(item, at, at + 1);
    }
  }
  return true;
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

bool TGateWayWriteThread::SendNow(std::vector<TBytes>& items) {
  std::unique_lock<std::mutex> send(FSendLock, std::try_to_lock);
  if (!send.owns_lock()) return false;
  plat::TIdTCPClient& client = FMainForm->GateWayTCPClient;
  client.Refresh(FLink, FLinkSeen);
  if (!LinkUsable(client) || FDataList.Count() > 0) return false;
  FSentAtOnce.store(true, std::memory_order_relaxed);
  constexpr int kPartsPerSend = 16;  // a small frame: this runs on connection threads
  size_t next = 0;     // the first item not wholly sent
  size_t partial = 0;  // its bytes that went out already
  while (next < items.size()) {
    iovec parts[kPartsPerSend];
    int count = 0;
    for (size_t i = next; i < items.size() && count < kPartsPerSend; ++i) {
      const size_t skip = i == next ? partial : 0;
      parts[count++] = {items[i].data() + skip, items[i].size() - skip};
    }
    size_t wanted = 0;
    for (int i = 0; i < count; ++i) wanted += parts[i].iov_len;
    int err = 0;
    size_t left = FLink->WriteAvailable(parts, count, err);
    const bool full = err == 0 && left < wanted;
    while (next < items.size() && left >= items[next].size() - partial) {
      left -= items[next].size() - partial;
      partial = 0;
      ++next;
    }
    partial += left;
    if (err == 0 && !full) continue;
    size_t rest = 0;  // what is left of a packet that went out in part
    if (next < items.size()) {
      TBytes& item = items[next];
      size_t cut = partial;
      if (err != 0) {
        // The packet under way is dropped, as one of the writer's would be;
        // the rest wait for the next link.
        SendFailed(client, err);
        cut = BoundaryFrom(item, 0, partial + 1);
      } else {
        rest = BoundaryFrom(item, 0, partial) - partial;
      }
      item.erase(item.begin(), item.begin() + static_cast<ptrdiff_t>(cut));
      if (item.empty()) ++next;
    }
    // What the socket did not take is first in line for the writer.
    FDataList.Locked([&](std::deque<TBytes>& q) {
      q.insert(q.begin(), std::make_move_iterator(items.begin() + static_cast<ptrdiff_t>(next)),
               std::make_move_iterator(items.end()));
    });
    FFrontRest = rest;
    FRestLinkSeen = FLinkSeen;
    FDataList.Wake();
    return true;
  }
  return true;
}

void TGateWayWriteThread::ReleaseWaiters(bool ended) {
  if (ended) FEnded.store(true);
  FDataList.Wake();
}

void TGateWayWriteThread::WakeForTerminate() { ReleaseWaiters(false); }

size_t TGateWayWriteThread::SendQueued(plat::TIdTCPConnection& link, plat::TIdTCPClient& client) {
  // FSendLock is held: nobody sends at once while the batch goes out. The
  // batch counts against the queue's bound until it is sent: a link that
  // takes nothing holds clients back at the bound, not at twice it.
  std::deque<TBytes> batch;
  size_t inHand = FDataList.TakeAll(batch);
  struct Done {  // whatever happens
    plat::TThreadList<TBytes>& List;
    size_t& Weight;
    ~Done() { List.DoneWith(Weight); }
  } done{FDataList, inHand};
  size_t bytes = 0;
  for (const TBytes& item : batch) bytes += item.size();
  size_t frontRest = FFrontRest;
  FFrontRest = 0;
  if (frontRest > 0 && FRestLinkSeen != FLinkSeen && !batch.empty()) {
    // The rest of a packet begun on an earlier link would start this one's
    // stream in the middle of a packet: that packet is dropped.
    TBytes& item = batch.front();
    item.erase(item.begin(), item.begin() + static_cast<ptrdiff_t>(std::min(frontRest, item.size())));
    if (item.empty()) batch.pop_front();
    frontRest = 0;
  }
  // One send for as many packets as one call takes (a few megabytes, whose
  // buffers then serve the next packets queued); a failed packet is dropped,
  // not retried, and what follows it waits for the next link.
  constexpr size_t kPartsPerSend = 32;
  iovec parts[kPartsPerSend];
  size_t next = 0;
  while (next < batch.size()) {
    const size_t first = next;
    int count = 0;
    for (; next < batch.size() && count < static_cast<int>(kPartsPerSend); ++next, ++count)
      parts[count] = {batch[next].data(), batch[next].size()};
    int err = 0;
    size_t sent = link.WriteGather(parts, count, err);
    if (err == 0) {
      size_t weight = 0;
      for (size_t i = first; i < next; ++i) weight += plat::ItemWeight(batch[i]);
      ReturnQueueBuffers(batch.begin() + static_cast<ptrdiff_t>(first),
                         batch.begin() + static_cast<ptrdiff_t>(next));
      FDataList.DoneWith(weight);
      inHand -= std::min(weight, inHand);
      continue;
    }
    size_t failed = first;
    while (sent >= batch[failed].size()) sent -= batch[failed++].size();
    SendFailed(client, err);
    // The packet under way is dropped; the packets behind it in its item,
    // and the items behind that, wait for the next link.
    TBytes& item = batch[failed];
    const size_t whole = failed == 0 ? frontRest : 0;  // where its whole packets begin
    const size_t end = sent < whole ? whole : BoundaryFrom(item, whole, sent + 1);
    item.erase(item.begin(), item.begin() + static_cast<ptrdiff_t>(end));
    const auto rest = batch.begin() + static_cast<ptrdiff_t>(failed) + (item.empty() ? 1 : 0);
    FDataList.Locked([&](std::deque<TBytes>& q) {
      q.insert(q.begin(), std::make_move_iterator(rest), std::make_move_iterator(batch.end()));
    });
    return bytes;
  }
  return bytes;
}

void TGateWayWriteThread::Run() {
  plat::TIdTCPClient& client = FMainForm->GateWayTCPClient;
  size_t batch = 0;
  {
    std::unique_lock<std::mutex> send(FSendLock);
    client.Refresh(FLink, FLinkSeen);
    if (!LinkUsable(client)) {
      send.unlock();
      Sleep(kIdlePassMs);  // the idle count waits for the link too
      return;
    }
    if (FDataList.Count() > 0) {
      batch = SendQueued(*FLink, client);
      FIdleCount = 0;
      if (!LinkUsable(client)) return;
    }
  }
  // The returns of packets that client connections lost share the link with
  // the queue, one at a time, never filling it: after each batch as many of
  // their bytes as the batch had (one at least), and with nothing else
  // queued, one after another.
  if (FMainForm->FLostReturns.SendSome(batch) > 0 || batch > 0) {
    FIdleCount = 0;
    return;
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
  FDataList.WaitForItem(kIdlePassMs,
                        [this] { return Terminated() || FMainForm->FLostReturns.Waiting(); });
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
