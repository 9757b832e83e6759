// A list guarded by its own lock, and the program's critical section.
//
// TThreadList is the hand-over queue between threads: producers append, the
// one consumer looks at the count and the oldest item and removes it, each
// under the list's lock. The oldest item stays where it is (and its address
// stays valid) while the consumer handles it outside the lock. A consumer
// that waits for items is woken by the append itself. The list keeps the
// weight of what it holds, so that a producer can wait for room under a
// bound; the consumer's removal wakes it. A producer may also reserve room
// before it has its item (it reads the item only once there is room for
// it): reserved room counts as taken until the item comes. Items the
// consumer has taken out to handle (TakeAll) count until it is done with
// them, and so may weight kept outside the list (CountAlso).
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "Clock.h"
#include "ThreadHooks.h"

namespace plat {

// What keeping one queued item costs beyond its bytes (the block's own
// allocation and the list's slot).
constexpr size_t kQueuedItemOverhead = 64;

// What one item counts for against a list's bound: a packet the memory it
// holds (its bytes and any room behind them) and its keeping; anything else
// one.
inline size_t ItemWeight(const std::vector<uint8_t>& packet) {
  return packet.capacity() + kQueuedItemOverhead;
}
template <class T>
size_t ItemWeight(const T&) {
  return 1;
}

// Spins a little before it sleeps: its holders hold it briefly (a search of
// the connection list), and every client thread takes it for each
// recipient, so that sleeping and waking on each collision cost more than
// the wait itself.
class TCriticalSection {
 public:
  TCriticalSection() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&FMutex, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~TCriticalSection() { pthread_mutex_destroy(&FMutex); }
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() { lock(); }
  void Leave() { unlock(); }
  // For std::lock_guard and friends.
  void lock() { pthread_mutex_lock(&FMutex); }
  void unlock() { pthread_mutex_unlock(&FMutex); }
  bool try_lock() { return pthread_mutex_trylock(&FMutex) == 0; }

 private:
  pthread_mutex_t FMutex;
};

template <class T>
class TThreadList {
 public:
  // Appends item. Any thread.
  void Add(T item) {
    std::lock_guard<std::mutex> g(FLock);
    FWeight += ItemWeight(item);
    FItems.push_back(std::move(item));
    if (FWaiting) FArrived.notify_one();
  }

  size_t Count() const {
    std::lock_guard<std::mutex> g(FLock);
    return FItems.size();
  }

  // The oldest item or nullptr. Consumer only; the item stays valid until
  // the consumer removes it.
  T* Oldest() {
    std::lock_guard<std::mutex> g(FLock);
    return FItems.empty() ? nullptr : &FItems.front();
  }

  // Removes the oldest item. Consumer only.
  void RemoveOldest() {
    std::lock_guard<std::mutex> g(FLock);
    if (FItems.empty()) return;
    FWeight -= ItemWeight(FItems.front());
    FItems.pop_front();
    if (FRoomWaiters > 0) FRoom.notify_all();
  }

  // Appends item once there is room for it as WaitForRoom tells; false, and
  // item left as it is, when stop() held first. One lock when there is room.
  bool AddWhenRoom(T&& item, size_t limit, int64_t sliceMs, const std::function<bool()>& stop) {
    const size_t weight = ItemWeight(item);
    std::unique_lock<std::mutex> g(FLock);
    if (!RoomLocked(g, limit, weight, sliceMs, stop)) return false;
    FWeight += weight;
    FItems.push_back(std::move(item));
    if (FWaiting) FArrived.notify_one();
    return true;
  }

  // Appends all of items, in order, once there is room for them together
  // (as AddWhenRoom for one); false, and items left as they are, when stop()
  // held first. One lock when there is room.
  bool AddAllWhenRoom(std::vector<T>& items, size_t limit, int64_t sliceMs,
                      const std::function<bool()>& stop) {
    size_t weight = 0;
    for (const T& item : items) weight += ItemWeight(item);
    std::unique_lock<std::mutex> g(FLock);
    if (!RoomLocked(g, limit, weight, sliceMs, stop)) return false;
    FWeight += weight;
    for (T& item : items) FItems.push_back(std::move(item));
    if (FWaiting) FArrived.notify_one();
    return true;
  }

  // Appends all of items, in order, when there is room for them together
  // now (as AddAllWhenRoom); never waits. False, and items left as they
  // are, when there is not.
  bool AddAllIfRoom(std::vector<T>& items, size_t limit) {
    size_t weight = 0;
    for (const T& item : items) weight += ItemWeight(item);
    std::lock_guard<std::mutex> g(FLock);
    const size_t taken = TakenLocked();
    if (taken != 0 && taken + weight > limit) return false;
    FWeight += weight;
    for (T& item : items) FItems.push_back(std::move(item));
    if (FWaiting) FArrived.notify_one();
    return true;
  }

  // Reserves room of weight bytes once there is room for it as WaitForRoom
  // tells; false when stop() held first.
  bool Reserve(size_t weight, size_t limit, int64_t sliceMs, const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> g(FLock);
    if (!RoomLocked(g, limit, weight, sliceMs, stop)) return false;
    FReserved += weight;
    return true;
  }
  // Gives reserved room back.
  void Unreserve(size_t weight) {
    std::lock_guard<std::mutex> g(FLock);
    FReserved -= std::min(weight, FReserved);
    if (FRoomWaiters > 0) FRoom.notify_all();
  }
  // Appends all of items, in order, in the room reserved for them (they may
  // take a little more); never waits.
  void AddAllReserved(std::vector<T>& items, size_t reserved) {
    size_t weight = 0;
    for (const T& item : items) weight += ItemWeight(item);
    std::lock_guard<std::mutex> g(FLock);
    FReserved -= std::min(reserved, FReserved);
    FWeight += weight;
    for (T& item : items) FItems.push_back(std::move(item));
    if (FWaiting) FArrived.notify_one();
    if (FRoomWaiters > 0 && weight < reserved) FRoom.notify_all();
  }

  // The weight of what the list holds (ItemWeight of each item).
  size_t Weight() const {
    std::lock_guard<std::mutex> g(FLock);
    return FWeight;
  }

  // Producer: waits while the list holds something and incoming more would
  // take its weight past limit, looking at stop() at least every sliceMs.
  // True when there is room, false when stop() held first.
  bool WaitForRoom(size_t limit, size_t incoming, int64_t sliceMs,
                   const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> g(FLock);
    return RoomLocked(g, limit, incoming, sliceMs, stop);
  }

  // Consumer: waits at most ms for the list to hold an item or for stop() to
  // hold; returns true when an item is queued.
  bool WaitForItem(int64_t ms, const std::function<bool()>& stop = nullptr) {
    std::unique_lock<std::mutex> g(FLock);
    if (!FItems.empty()) return true;
    FWaiting = true;
    TheClock().WaitFor(g, FArrived, ms,
                       [&] { return !FItems.empty() || (stop && stop()); });
    FWaiting = false;
    return !FItems.empty();
  }

  // Consumer: takes every item out at once; they count against the bound
  // until DoneWith. Returns their weight.
  size_t TakeAll(std::deque<T>& out) {
    std::lock_guard<std::mutex> g(FLock);
    out.swap(FItems);
    const size_t weight = FWeight;
    FInHand += weight;
    FWeight = 0;
    return weight;
  }
  // Consumer: done with weight of what it took out (handled, or put back).
  void DoneWith(size_t weight) {
    std::lock_guard<std::mutex> g(FLock);
    FInHand -= std::min(weight, FInHand);
    if (FRoomWaiters > 0) FRoom.notify_all();
  }
  // Weight kept elsewhere that counts against producers' bound as if it
  // were queued (read under the list's lock; its owner wakes the list when
  // it falls). Set before any producer waits.
  void CountAlso(const std::atomic<int64_t>* external) { FExternal = external; }

  // Wakes a consumer waiting in WaitForItem and producers waiting for room
  // (to look at their stop conditions).
  void Wake() {
    std::lock_guard<std::mutex> g(FLock);
    FArrived.notify_all();
    FRoom.notify_all();
  }

  // Runs f on the items under the lock.
  template <class F>
  auto Locked(F f) {
    std::lock_guard<std::mutex> g(FLock);
    struct Reweigh {  // whatever f did to the items
      TThreadList& L;
      ~Reweigh() {
        L.FWeight = 0;
        for (const T& item : L.FItems) L.FWeight += ItemWeight(item);
        if (L.FRoomWaiters > 0) L.FRoom.notify_all();
      }
    } reweigh{*this};
    return f(FItems);
  }

  void Clear() {
    std::deque<T> old;
    {
      std::lock_guard<std::mutex> g(FLock);
      old.swap(FItems);
      FWeight = 0;
      FRoom.notify_all();
    }
  }

 private:
  // With g held on FLock: waits while the list holds something and incoming
  // more would take its weight past limit, looking at stop() at least every
  // sliceMs; true when there is room. What the calling thread holds back
  // goes before it waits.
  bool RoomLocked(std::unique_lock<std::mutex>& g, size_t limit, size_t incoming, int64_t sliceMs,
                  const std::function<bool()>& stop) {
    auto room = [&] {
      const size_t taken = TakenLocked();
      return taken == 0 || taken + incoming <= limit;
    };
    if (room()) return true;
    g.unlock();
    BeforeBlock();
    g.lock();
    ++FRoomWaiters;
    while (!room() && !(stop && stop())) TheClock().WaitFor(g, FRoom, sliceMs, room);
    --FRoomWaiters;
    return room();
  }

  // What counts against a producer's bound (FLock held).
  size_t TakenLocked() const {
    const int64_t external = FExternal ? FExternal->load(std::memory_order_relaxed) : 0;
    return FWeight + FInHand + FReserved + static_cast<size_t>(std::max<int64_t>(external, 0));
  }

  mutable std::mutex FLock;
  std::condition_variable FArrived;
  std::condition_variable FRoom;  // the weight went down
  std::deque<T> FItems;
  size_t FWeight = 0;
  size_t FReserved = 0;
  size_t FInHand = 0;
  const std::atomic<int64_t>* FExternal = nullptr;
  int FRoomWaiters = 0;
  bool FWaiting = false;
};

}  // namespace plat
