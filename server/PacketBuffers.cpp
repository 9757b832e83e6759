#include "PacketBuffers.h"

#include <mutex>
#include <vector>

namespace {

// Enough for the packets of one busy read; none larger than a chunk of a
// client packet, so that a rare large packet is not kept.
constexpr size_t kMaxSpares = 64;
constexpr size_t kMaxSpareBytes = 64u << 10;

// The stock: in all about what the writer has in hand when the gateway
// reads fast (a batch, and the queue behind it).
constexpr size_t kMaxStockBytes = 32u << 20;

thread_local std::vector<TBytes> tSpares;

struct TStock {
  std::mutex Lock;
  std::vector<TBytes> Buffers;  // Lock
  size_t Bytes = 0;             // Lock: their capacities
};

TStock& Stock() {
  static TStock* stock = new TStock;  // outlives every thread that uses it
  return *stock;
}

}  // namespace

TBytes TakePacketBuffer() {
  if (tSpares.empty()) return TBytes();
  TBytes buffer = std::move(tSpares.back());
  tSpares.pop_back();
  buffer.clear();
  return buffer;
}

void KeepPacketBuffer(TBytes&& buffer) {
  if (buffer.capacity() == 0 || buffer.capacity() > kMaxSpareBytes ||
      tSpares.size() >= kMaxSpares)
    return;
  tSpares.push_back(std::move(buffer));
}

void ReleasePacketBuffers() { std::vector<TBytes>().swap(tSpares); }

TBytes TakeQueueBuffer() {
  TBytes buffer;
  {
    TStock& stock = Stock();
    std::lock_guard<std::mutex> g(stock.Lock);
    if (!stock.Buffers.empty()) {
      stock.Bytes -= stock.Buffers.back().capacity();
      buffer.swap(stock.Buffers.back());
      stock.Buffers.pop_back();
      buffer.clear();
      return buffer;
    }
  }
  buffer.reserve(kQueueBlockBytes);
  return buffer;
}

namespace {

template <class It>
void ReturnRange(It first, It last) {
  {
    TStock& stock = Stock();
    std::lock_guard<std::mutex> g(stock.Lock);
    for (auto it = first; it != last; ++it) {
      const size_t room = it->capacity();
      if (room != kQueueBlockBytes || stock.Bytes + room > kMaxStockBytes) continue;
      stock.Bytes += room;
      stock.Buffers.push_back(std::move(*it));
    }
  }
  for (auto it = first; it != last; ++it) TBytes().swap(*it);  // outside the lock
}

}  // namespace

void ReturnQueueBuffers(std::deque<TBytes>::iterator first, std::deque<TBytes>::iterator last) {
  ReturnRange(first, last);
}

void ReturnQueueBuffers(std::vector<TBytes>& buffers) { ReturnRange(buffers.begin(), buffers.end()); }

void TrimQueueBufferStock() {
  std::vector<TBytes> buffers;
  TStock& stock = Stock();
  std::lock_guard<std::mutex> g(stock.Lock);
  buffers.swap(stock.Buffers);
  stock.Bytes = 0;
}
