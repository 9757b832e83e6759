#include "PacketReader.h"

#include <sys/mman.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Chunks kept for the next large packets: fresh pages cost the kernel far
// more than the copy into them. Bounded: beyond it, chunks go back to the
// system at once.
constexpr size_t kMaxStockChunks = 64;  // 4 MiB

struct TStock {
  std::mutex Lock;
  std::vector<uint8_t*> Chunks;  // Lock
};

TStock& Stock() {
  static TStock* stock = new TStock;  // outlives every thread that uses it
  return *stock;
}

// One chunk of a packet on its way in. Its memory comes from the system and
// goes back to it with the chunk (or to the stock): the allocator would keep
// freed chunks, and a burst of large packets would leave the program holding
// their memory for good. Pages of a fresh chunk that no byte reached yet cost
// nothing.
class TChunk {
 public:
  TChunk() : FBytes(Take()) {}
  TChunk(TChunk&& other) noexcept : FBytes(other.FBytes) { other.FBytes = nullptr; }
  TChunk& operator=(TChunk&&) = delete;
  TChunk(const TChunk&) = delete;
  ~TChunk() { Release(); }

  uint8_t* Data() const { return FBytes; }
  void Release() {
    if (!FBytes) return;
    {
      TStock& stock = Stock();
      std::lock_guard<std::mutex> g(stock.Lock);
      if (stock.Chunks.size() < kMaxStockChunks) {
        stock.Chunks.push_back(FBytes);
        FBytes = nullptr;
        return;
      }
    }
    ::munmap(FBytes, kPacketReadChunk);
    FBytes = nullptr;
  }

 private:
  static uint8_t* Take() {
    {
      TStock& stock = Stock();
      std::lock_guard<std::mutex> g(stock.Lock);
      if (!stock.Chunks.empty()) {
        uint8_t* bytes = stock.Chunks.back();
        stock.Chunks.pop_back();
        return bytes;
      }
    }
    void* bytes = ::mmap(nullptr, kPacketReadChunk, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes == MAP_FAILED) throw std::bad_alloc();
    return static_cast<uint8_t*>(bytes);
  }

  uint8_t* FBytes;
};

// The chunks a connection holds count as its input (a client's: in the
// client memory, and in what cutting it gives back) until they go.
class THeldInput {
 public:
  explicit THeldInput(plat::TIdTCPConnection& c) : FConnection(c) {}
  ~THeldInput() { Change(-FHeld); }
  THeldInput(const THeldInput&) = delete;
  THeldInput& operator=(const THeldInput&) = delete;
  void Change(int64_t delta) {
    if (delta == 0) return;
    FHeld += delta;
    FConnection.HoldInput(delta);
  }

 private:
  plat::TIdTCPConnection& FConnection;
  int64_t FHeld = 0;
};

TBytes ReadInChunks(plat::TIdTCPConnection& c, const TPacketHeader& header) {
  const size_t size = header.Size;
  THeldInput held(c);  // destroyed after the chunks: declared before them
  std::vector<TChunk> chunks;
  for (size_t at = 0; at < size; at += kPacketReadChunk) {
    const size_t n = std::min(kPacketReadChunk, size - at);
    held.Change(static_cast<int64_t>(kPacketReadChunk));
    uint8_t* chunk = chunks.emplace_back().Data();
    size_t skip = 0;
    if (at == 0) {
      header.Write(chunk);
      skip = TPacketHeader::SizeOf;
    }
    c.ReadBuffer(chunk + skip, n - skip);
  }
  // The packet's buffer is filled as the chunks go, so that the two together
  // hold about its size, never twice.
  TBytes packet;
  packet.reserve(size);
  for (size_t i = 0; i < chunks.size(); ++i) {
    const uint8_t* bytes = chunks[i].Data();
    packet.insert(packet.end(), bytes, bytes + std::min(kPacketReadChunk, size - packet.size()));
    chunks[i].Release();
    held.Change(-static_cast<int64_t>(kPacketReadChunk));
  }
  return packet;
}

}  // namespace

TBytes ReadWholePacket(plat::TIdTCPConnection& c, const TPacketHeader& header, TBytes room) {
  const size_t body = header.Size - TPacketHeader::SizeOf;
  const uint8_t* arrived = c.PeekInput(body);
  if (header.Size > kPacketReadChunk && !arrived) return ReadInChunks(c, header);
  TBytes packet = std::move(room);
  packet.reserve(header.Size);
  packet.resize(TPacketHeader::SizeOf);
  header.Write(packet.data());
  if (arrived) {  // the usual case: one copy
    packet.insert(packet.end(), arrived, arrived + body);
    c.DiscardInput(body);
  } else {
    packet.resize(header.Size);
    c.ReadBuffer(packet.data() + TPacketHeader::SizeOf, body);
  }
  return packet;
}
