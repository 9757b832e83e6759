/*
 * Queues a client's output as pieces that point into reference-counted memory, either blocks it
 * copies into or shared bytes. Add records a packet that must be kept first and its unsent bytes
 * after, so both can use the same memory; Gather and Consume work off the waiting side, Retire and
 * RunLost the kept side. Release drops a piece's references and has to run before its record is
 * popped. Changes in the backlog's own memory pass through Count, which reports them to the client
 * memory account.
 */
#include "IdBacklog.h"

#include <algorithm>
#include <cstring>

#include "ClientMemory.h"

namespace plat {
namespace {

// The account learns of the backlog's own memory in steps of this much (and
// of its end at once): every block it takes or gives back reaches the
// account at once, the few bytes of a record or a name on the way.
constexpr int64_t kPublishStep = 4 << 10;

// What a name costs beyond its record.
size_t NameCost(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

}  // namespace

// Bytes stays in place while the block lives, so pieces may hold plain pointers into it. Room left
// by released pieces is reused only once the whole block is empty.
struct TIdBacklog::TBlock {
  std::unique_ptr<uint8_t[]> Bytes;
  size_t Size = 0;
  size_t Used = 0;
  uint32_t Refs = 0;  // pieces and kept payloads in it
};

TIdBacklog::TIdBacklog() = default;

TIdBacklog::~TIdBacklog() {
  for (const TShareRef& r : FShares)
    if (r.Refs > 0) r.Bytes->LetGo();
  FShares.clear();
  FPieces.clear();
  FEntries.clear();
  FBlocks.clear();
  // The account was told only of the published part, so taking off FOwnCost instead could leave it
  // wrong.
  TClientMemory::Instance().Sub(FPublished);
}

void TIdBacklog::CountRoom() {
  const size_t room = FPieces.capacity() * sizeof(TPiece) + FEntries.capacity() * sizeof(TEntry) +
                      FShares.capacity() * sizeof(TShareRef);
  if (room != FRoom) {
    Count(static_cast<int64_t>(room) - static_cast<int64_t>(FRoom));
    FRoom = room;
  }
}

// own may be negative. With 5000 published, growth to 8000 stays unreported (3000 is under 4096),
// while growth to 9100 reports 4100 in one call.
void TIdBacklog::Count(int64_t own) {
  FOwnCost = static_cast<size_t>(static_cast<int64_t>(FOwnCost) + own);
  const int64_t delta = static_cast<int64_t>(FOwnCost) - FPublished;
  if (delta >= kPublishStep || delta <= -kPublishStep || FOwnCost == 0) {
    FPublished += delta;
    if (delta > 0)
      TClientMemory::Instance().Add(delta);
    else
      TClientMemory::Instance().Sub(-delta);
  }
}

// The returned number starts from 1 and stays valid while older records are popped, because
// FSharesBase rises with each pop: base 5 with two records gives 7, which ShareIndex turns into
// index 1.
uint64_t TIdBacklog::HoldShare(const TShared& bytes) {
  // The pieces of one packet follow each other: they share one record.
  if (!FShares.empty() && FShares.back().Bytes == bytes) {
    ++FShares.back().Refs;
    return FSharesBase + FShares.size();
  }
  bytes->Hold();
  FShares.push_back({bytes, 1});
  CountRoom();
  return FSharesBase + FShares.size();
}

void TIdBacklog::LetGoShare(uint64_t share) {
  TShareRef& r = FShares.at(ShareIndex(share));
  if (--r.Refs > 0) return;
  r.Bytes->LetGo();
  r.Bytes.reset();
  // A record emptied behind a live one stays as a placeholder, since removing it would shift the
  // index of later shares.
  while (!FShares.empty() && FShares.front().Refs == 0) {
    FShares.pop_front();
    ++FSharesBase;
  }
}

const TShared& TIdBacklog::ShareOf(uint64_t share) const {
  return FShares.at(ShareIndex(share)).Bytes;
}

TIdBacklog::TPiece TIdBacklog::Copy(const uint8_t* data, size_t n) {
  TBlock* b = FBlocks.empty() ? nullptr : FBlocks.back().get();
  if (!b || b->Size - b->Used < n) {
    // A large copy gets a block of its own size.
    auto fresh = std::make_unique<TBlock>();
    fresh->Size = std::max(n, kBlockSize);
    fresh->Bytes = std::make_unique_for_overwrite<uint8_t[]>(fresh->Size);
    Count(static_cast<int64_t>(fresh->Size + sizeof(TBlock)));
    b = fresh.get();
    FBlocks.push_back(std::move(fresh));
  }
  uint8_t* at = b->Bytes.get() + b->Used;
  std::memcpy(at, data, n);
  b->Used += n;
  ++b->Refs;
  return TPiece{at, n, b, 0, false};
}

void TIdBacklog::Release(TPiece& piece) {
  // Size is what Consume left: of 10000 counted bytes with 3000 sent, Consume took off 3000 and
  // the other 7000 go here.
  if (piece.Counted) FSharedBytes -= piece.Size;
  if (piece.Share) LetGoShare(piece.Share);
  if (piece.Block && --piece.Block->Refs == 0) FreeBlocks();
  piece.Block = nullptr;
  piece.Share = 0;
}

void TIdBacklog::FreeBlocks() {
  // Pieces and payloads let go in output order, so freed blocks are at the
  // front; the last block of the usual size is kept, emptied, for what
  // comes next.
  while (!FBlocks.empty() && FBlocks.front()->Refs == 0) {
    if (FBlocks.size() == 1 && FBlocks.front()->Size == kBlockSize) {
      FBlocks.front()->Used = 0;
      return;
    }
    Count(-static_cast<int64_t>(FBlocks.front()->Size + sizeof(TBlock)));
    FBlocks.pop_front();
  }
}

// Walks the spans as Add does. For a 20-byte header and a kept 1000-byte payload with 510 bytes
// unsent, the cost is one entry, 1000 bytes and one piece: the waiting part lies in the kept
// payload and is not charged again.
size_t TIdBacklog::CostOf(const TOutPacket& p, size_t unsent) const {
  size_t cost = 0;
  const TOutPacket::TSpan& payload = p.Payload;
  const bool keeps = p.Rule && !p.Rule->Coalesces();
  if (keeps) cost += sizeof(TEntry) + payload.Size;
  size_t skip = p.Size() - std::min(unsent, p.Size());
  for (int i = 0; i < p.Count; ++i) {
    const TOutPacket::TSpan& s = p.Spans[i];
    if (skip >= s.Size) {
      skip -= s.Size;
      continue;
    }
    const uint8_t* data = s.Data + skip;
    const size_t n = s.Size - skip;
    skip = 0;
    const bool inPayload = keeps && payload.Size > 0 && payload.Data <= data &&
                           data + n <= payload.Data + payload.Size;
    cost += sizeof(TPiece) + (inPayload ? 0 : n);
  }
  return cost;
}

void TIdBacklog::Add(const TOutPacket& p, uint64_t end, size_t sent) {
  const TPiece* kept = nullptr;
  if (p.Rule && !p.Rule->Coalesces()) {  // its connection keeps those (one mark for all)
    TEntry e{end, p.Rule, {nullptr, 0, nullptr, 0, false}, {}, static_cast<uint32_t>(p.Id.size())};
    e.Names.reserve(p.Id.size() + p.From.size());
    e.Names.append(p.Id).append(p.From);
    const TOutPacket::TSpan& s = p.Payload;
    if (s.Size > 0 && ByReference(s)) {
      const TShared& shared = s.Source->Share();
      e.Payload = {s.Source->InShared(s.Data), s.Size, nullptr, HoldShare(shared), true};
      FSharedBytes += s.Size;
    } else if (s.Size > 0) {
      e.Payload = Copy(s.Data, s.Size);
    }
    // Retire subtracts the cost of this same string, so Names must keep its capacity while the
    // entry lives.
    Count(static_cast<int64_t>(NameCost(e.Names)));
    FEntries.push_back(std::move(e));
    CountRoom();
    // The pointer holds through the loop below because HoldSpan adds to the other queues, not to
    // FEntries.
    kept = &FEntries.back().Payload;
  }
  size_t skip = sent;
  for (int i = 0; i < p.Count; ++i) {
    const TOutPacket::TSpan& s = p.Spans[i];
    // With 30 bytes sent of spans of 10 and 100, the first is skipped and the second is held from
    // offset 20. Empty spans are skipped too, so HoldSpan gets at least one byte.
    if (skip >= s.Size) {
      skip -= s.Size;
      continue;
    }
    HoldSpan(s, s.Data + skip, s.Size - skip, &p.Payload, kept);
    skip = 0;
  }
}

void TIdBacklog::HoldSpan(const TOutPacket::TSpan& s, const uint8_t* data, size_t n,
                          const TOutPacket::TSpan* payload, const TPiece* kept) {
  FUnsent += n;
  TPiece piece;
  if (kept && kept->Data && payload->Data <= data && data + n <= payload->Data + payload->Size) {
    // Bytes of the kept payload: the same memory, held once.
    piece = {kept->Data + (data - payload->Data), n, kept->Block, kept->Share, false};
    if (piece.Block) ++piece.Block->Refs;
    if (piece.Share) ++FShares.at(ShareIndex(piece.Share)).Refs;
  } else if (ByReference(s)) {
    const TShared& shared = s.Source->Share();
    piece = {s.Source->InShared(data), n, nullptr, HoldShare(shared), true};
    FSharedBytes += n;
  } else {
    piece = Copy(data, n);
  }
  if (!FPieces.empty() && piece.Block) {
    // Small writes in a row make one piece.
    TPiece& last = FPieces.back();
    if (last.Block == piece.Block && last.Share == 0 && piece.Share == 0 &&
        last.Data + last.Size == piece.Data) {
      last.Size += n;
      // The last piece already has a reference to this block, so the new piece's own is surplus.
      --piece.Block->Refs;
      return;
    }
  }
  FPieces.push_back(std::move(piece));
  CountRoom();
}

// Changes nothing: the parts point into the backlog's memory and hold only until the pieces are
// released.
int TIdBacklog::Gather(iovec* parts, int max, size_t& bytes) const {
  int count = 0;
  bytes = 0;
  for (const TPiece& p : FPieces) {
    if (count == max) break;
    parts[count++] = {const_cast<uint8_t*>(p.Data), p.Size};
    bytes += p.Size;
  }
  return count;
}

// n must not exceed Unsent(), or FUnsent wraps and the loop runs past the last piece. With pieces
// of 100 and 50, n = 120 releases the first and leaves 30 bytes of the second.
void TIdBacklog::Consume(size_t n) {
  FUnsent -= n;
  while (n > 0) {
    TPiece& front = FPieces.front();
    if (n < front.Size) {
      front.Data += n;
      front.Size -= n;
      if (front.Counted) FSharedBytes -= n;
      return;
    }
    n -= front.Size;
    Release(front);
    FPieces.pop_front();
  }
  CountRoom();
}

// An entry with End 500 goes at 500 delivered bytes but stays at 499. Ends rise along the queue,
// so the first one beyond stops the loop.
void TIdBacklog::Retire(uint64_t delivered) {
  while (!FEntries.empty() && FEntries.front().End <= delivered) {
    TEntry& e = FEntries.front();
    Release(e.Payload);
    Count(-static_cast<int64_t>(NameCost(e.Names)));
    FEntries.pop_front();
  }
  CountRoom();
}

// Kept payloads survive this through their entries' own references, so RunLost can still hand them
// out afterwards.
size_t TIdBacklog::DropUnsent() {
  const size_t dropped = FUnsent;
  while (!FPieces.empty()) {
    Release(FPieces.front());
    FPieces.pop_front();
  }
  CountRoom();
  FUnsent = 0;
  return dropped;
}

void TIdBacklog::RunLost(void* owner, uint64_t delivered) {
  for (const TEntry& e : FEntries) {
    if (e.End <= delivered) continue;
    const std::string_view names(e.Names);
    const TLostRule::TPacket lost{e.Payload.Data, e.Payload.Size,
                                  e.Payload.Share ? &ShareOf(e.Payload.Share) : nullptr,
                                  names.substr(0, e.IdLength), names.substr(e.IdLength)};
    try {
      e.Rule->Lost(owner, lost);
    } catch (...) {
      // What becomes of a lost packet is its writer's business.
    }
  }
  // Letting go waits until every rule has run, since the payload, share and name views point into
  // the entries. The maximum also clears those skipped as delivered.
  Retire(UINT64_MAX);
}

}  // namespace plat
