// What a client connection holds for its client: the bytes its socket has
// not taken yet (they wait, whole packets in order), and the packets whose
// loss has a rule until the client's side has acknowledged their last byte
// (they are kept: a connection cut before that hands each to its rule).
//
// Small things share blocks of memory; a packet that many backlogs hold is
// held by reference (TSharedBytes), counted once. Everything is counted at
// its real cost: the backlog's own memory (blocks and records) in the
// client memory account, and all it holds, shared bytes included, in
// Holding(), which the connection's bound applies to. OwnCost() and
// ForEachShare tell what cutting its client could give back: its own memory
// at once, a shared packet with the last backlog that holds it.
//
// Not thread-safe: its connection's write lock guards it, and a backlog
// taken out of an ended connection belongs to whoever took it.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "SharedBytes.h"

namespace plat {

// What becomes of a packet that its connection lost: the connection ended
// before its client's side acknowledged the packet's last byte.
class TLostRule {
 public:
  struct TPacket {
    const uint8_t* Data;    // the payload the writer gave, valid during the call
    size_t Size;
    const TShared* Shared;  // the payload's shared bytes when it was kept so, or null
    std::string_view Id;    // whom it was for, as the writer named them
    std::string_view From;  // who sent it, when the writer named them
  };
  virtual ~TLostRule() = default;
  // One lost packet, oldest first, given the connection's owner; on the
  // thread that finishes the cut, with no lock held. Never called when the
  // program ends.
  virtual void Lost(void* owner, const TPacket& packet) const = 0;
  // All the packets of this rule that a connection loses count as one loss:
  // the rule needs neither payload nor id, only that something was lost.
  // The connection keeps one mark for them instead of keeping each.
  virtual bool Coalesces() const { return false; }
};

// One packet for a client connection: its bytes in up to three spans, in
// order, and what its loss means. A span with a source is held by reference
// should it have to wait (when large, or shared already); any other is
// copied.
struct TOutPacket {
  struct TSpan {
    const uint8_t* Data = nullptr;
    size_t Size = 0;
    TShareSource* Source = nullptr;
  };
  TSpan Spans[3];
  int Count = 0;
  // The rule for its loss, or none (lost silently); the payload the rule is
  // handed (none for a rule that needs none), the recipient's name and, when
  // the packet does not name its sender, the sender's.
  const TLostRule* Rule = nullptr;
  TSpan Payload;
  std::string_view Id;
  std::string_view From;

  static TOutPacket Bytes(const void* data, size_t n, TShareSource* source = nullptr) {
    TOutPacket p;
    p.Spans[0] = {static_cast<const uint8_t*>(data), n, source};
    p.Count = n > 0 ? 1 : 0;
    return p;
  }
  size_t Size() const {
    size_t n = 0;
    for (int i = 0; i < Count; ++i) n += Spans[i].Size;
    return n;
  }
};

class TIdBacklog {
 public:
  // The block small things share, and the size up to which a payload or a
  // waiting span is copied rather than held by reference: for a packet that
  // goes to several clients a smaller one (its bytes once and a reference
  // each cost less than a copy each), for one client a larger one (a copy
  // costs less than a buffer of its own).
  static constexpr size_t kBlockSize = 16u << 10;
  static constexpr size_t kCopyLimit = 4u << 10;
  static constexpr size_t kCopyLimitForMany = 256;

  TIdBacklog();
  ~TIdBacklog();
  TIdBacklog(const TIdBacklog&) = delete;
  TIdBacklog& operator=(const TIdBacklog&) = delete;

  // Takes packet p, which ends at output position end and of which the
  // first `sent` bytes went out already: keeps it when it has a rule (one
  // that does not coalesce), and holds its unsent bytes.
  void Add(const TOutPacket& p, uint64_t end, size_t sent);
  // What adding p, with `unsent` of its bytes waiting, would add to
  // Holding() at most.
  size_t CostOf(const TOutPacket& p, size_t unsent) const;

  size_t Unsent() const { return FUnsent; }
  // Up to max parts of the unsent bytes, in order; their total in bytes.
  int Gather(iovec* parts, int max, size_t& bytes) const;
  // The first n unsent bytes went out.
  void Consume(size_t n);
  // Lets go of the kept packets whose last byte lies within the first
  // `delivered` bytes of the output.
  void Retire(uint64_t delivered);
  // Nothing waits and nothing is kept.
  bool Empty() const { return FUnsent == 0 && FEntries.empty(); }
  bool Keeps() const { return !FEntries.empty(); }
  // Everything held for the client, shared bytes at their full size.
  size_t Holding() const { return FOwnCost + FSharedBytes; }
  // The backlog's own memory (blocks and records).
  size_t OwnCost() const { return FOwnCost; }
  // Calls f(bytes) for each shared packet it holds, once each.
  template <class F>
  void ForEachShare(F f) const;

  // At a cut: lets go of what waits; returns its bytes.
  size_t DropUnsent();
  // Hands each kept packet not within the first `delivered` bytes of the
  // output to its rule, oldest first; the rest are let go of silently.
  void RunLost(void* owner, uint64_t delivered);

 private:
  struct TBlock;
  // Bytes and what keeps them: a block of this backlog or shared bytes.
  struct TPiece {
    const uint8_t* Data;
    size_t Size;
    TBlock* Block;
    uint64_t Share;  // 1 + the number of its shared bytes in FShares; 0: none
    bool Counted;    // its shared bytes count in FSharedBytes
  };
  struct TEntry {
    uint64_t End;
    const TLostRule* Rule;
    TPiece Payload;
    std::string Names;  // whom it was for, then who sent it
    uint32_t IdLength;
  };
  // A shared packet the backlog holds, and how many of its pieces and
  // payloads lie in it. Packets come and go in output order, so the oldest
  // are at the front.
  struct TShareRef {
    TShared Bytes;
    uint32_t Refs = 0;
  };

  // Copies n bytes into a block (the last one when it has room); returns
  // where they are, with the block's reference taken.
  TPiece Copy(const uint8_t* data, size_t n);
  // Holds [data, data + n) of span s as a waiting piece.
  void HoldSpan(const TOutPacket::TSpan& s, const uint8_t* data, size_t n,
                const TOutPacket::TSpan* payload, const TPiece* kept);
  void Release(TPiece& piece);
  // Holds bytes for one more piece or payload; its number for the piece.
  uint64_t HoldShare(const TShared& bytes);
  void LetGoShare(uint64_t share);
  size_t ShareIndex(uint64_t share) const { return static_cast<size_t>(share - 1 - FSharesBase); }
  const TShared& ShareOf(uint64_t share) const;
  // Whether bytes of the span are held by reference rather than copied.
  static bool ByReference(const TOutPacket::TSpan& s) {
    return s.Source && (s.Source->Shared() || s.Size > kCopyLimit ||
                        (s.Source->Many() && s.Size > kCopyLimitForMany));
  }
  void FreeBlocks();
  void Count(int64_t own);

  // A queue that keeps its room: a busy client's backlog takes no memory
  // per packet once it has taken what it needs.
  template <class T>
  class TQueue {
   public:
    bool empty() const { return FHead == FItems.size(); }
    T& front() { return FItems[FHead]; }
    T& back() { return FItems.back(); }
    T& at(size_t i) { return FItems[FHead + i]; }
    const T& at(size_t i) const { return FItems[FHead + i]; }
    size_t size() const { return FItems.size() - FHead; }
    void push_back(T&& item) { FItems.push_back(std::move(item)); }
    void pop_front() {
      FItems[FHead++] = T();
      if (FHead == FItems.size()) {
        FItems.clear();
        FHead = 0;
      } else if (FHead >= 64 && FHead * 2 >= FItems.size()) {
        FItems.erase(FItems.begin(), FItems.begin() + static_cast<ptrdiff_t>(FHead));
        FHead = 0;
      }
    }
    void clear() {
      FItems.clear();
      FHead = 0;
    }
    auto begin() const { return FItems.begin() + static_cast<ptrdiff_t>(FHead); }
    auto end() const { return FItems.end(); }
    size_t capacity() const { return FItems.capacity(); }

   private:
    std::vector<T> FItems;
    size_t FHead = 0;
  };

  // The records' room, counted as the backlog's own.
  void CountRoom();

  TQueue<TPiece> FPieces;  // waiting, in output order
  TQueue<TEntry> FEntries;  // kept, in output order
  TQueue<TShareRef> FShares;
  uint64_t FSharesBase = 0;  // the number of FShares' front
  size_t FRoom = 0;         // of the two queues, counted
  std::deque<std::unique_ptr<TBlock>> FBlocks;
  size_t FUnsent = 0;
  size_t FSharedBytes = 0;  // shared bytes held (kept payloads, and waiting spans not kept)
  size_t FOwnCost = 0;      // blocks and records
  int64_t FPublished = 0;   // of FOwnCost, in the client memory account
};

template <class F>
void TIdBacklog::ForEachShare(F f) const {
  for (const TShareRef& r : FShares)
    if (r.Refs > 0) f(*r.Bytes);
}

}  // namespace plat
