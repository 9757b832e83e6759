// TSharedBytes: one packet's bytes, held at once by every backlog it waits
// in and every return made of it, freed when the last lets go. The client
// memory counts it once, while any backlog holds it: what only returns hold
// is theirs to count.
//
// TShareSource lends a writer's packet to the backlogs that may have to keep
// it: shared on the first need only (most writes go out at once), by taking
// over its owner's buffer or by one copy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace plat {

class TSharedBytes {
 public:
  explicit TSharedBytes(std::vector<uint8_t>&& bytes) : FBytes(std::move(bytes)) {}
  TSharedBytes(const uint8_t* data, size_t n) : FBytes(data, data + n) {}
  TSharedBytes(const TSharedBytes&) = delete;
  TSharedBytes& operator=(const TSharedBytes&) = delete;

  const uint8_t* Data() const { return FBytes.data(); }
  size_t Size() const { return FBytes.size(); }
  // The memory it takes.
  size_t Cost() const { return FBytes.capacity(); }

  // A backlog begins or ends holding it (each backlog once, however many of
  // its pieces lie in it). Any thread.
  void Hold() const;
  void LetGo() const;

 private:
  const std::vector<uint8_t> FBytes;
  mutable std::atomic<int> FHolders{0};
};

using TShared = std::shared_ptr<const TSharedBytes>;

class TShareSource {
 public:
  // Shares n bytes at data by copying them once, when first needed. many:
  // the packet goes to several clients, so that holding it by reference
  // pays even when it is small.
  TShareSource(const uint8_t* data, size_t n, bool many = false)
      : FData(data), FSize(n), FMany(many) {}
  // Shares owner's bytes by taking its buffer over, when first needed; the
  // owner is left empty then (its bytes stay where they were).
  explicit TShareSource(std::vector<uint8_t>& owner, bool many = false)
      : FData(owner.data()), FSize(owner.size()), FMany(many), FOwner(&owner) {}
  TShareSource(const TShareSource&) = delete;
  TShareSource& operator=(const TShareSource&) = delete;

  const uint8_t* Data() const { return FData; }
  size_t Size() const { return FSize; }
  bool Many() const { return FMany; }
  bool Holds(const uint8_t* p, size_t n) const { return p >= FData && p + n <= FData + FSize; }
  // The bytes, shared; made on the first call. The calling writer's thread.
  const TShared& Share();
  // Whether they have been shared (a writer must no longer change them).
  bool Shared() const { return static_cast<bool>(FShared); }
  // Where a byte of Data() lies in the shared bytes (the same place when the
  // owner's buffer was taken over). Once shared.
  const uint8_t* InShared(const uint8_t* p) const { return FShared->Data() + (p - FData); }

 private:
  const uint8_t* FData;
  size_t FSize;
  bool FMany = false;
  std::vector<uint8_t>* FOwner = nullptr;
  TShared FShared;
};

}  // namespace plat
