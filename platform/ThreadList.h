// A list guarded by its own lock, and the program's critical section.
//
// TThreadList is the hand-over queue between threads: producers append, the
// one consumer looks at the count and the oldest item and removes it, each
// under the list's lock. The oldest item stays where it is (and its address
// stays valid) while the consumer handles it outside the lock. A consumer
// that waits for items is woken by the append itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "Clock.h"

namespace plat {

class TCriticalSection {
 public:
  void Enter() { FMutex.lock(); }
  void Leave() { FMutex.unlock(); }
  // For std::lock_guard and friends.
  void lock() { FMutex.lock(); }
  void unlock() { FMutex.unlock(); }
  bool try_lock() { return FMutex.try_lock(); }

 private:
  std::mutex FMutex;
};

template <class T>
class TThreadList {
 public:
  // Appends item. Any thread.
  void Add(T item) {
    std::lock_guard<std::mutex> g(FLock);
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
    if (!FItems.empty()) FItems.pop_front();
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

  // Wakes a consumer waiting in WaitForItem (to look at its stop condition).
  void Wake() {
    std::lock_guard<std::mutex> g(FLock);
    FArrived.notify_all();
  }

  // Runs f on the items under the lock.
  template <class F>
  auto Locked(F f) {
    std::lock_guard<std::mutex> g(FLock);
    return f(FItems);
  }

  void Clear() {
    std::deque<T> old;
    {
      std::lock_guard<std::mutex> g(FLock);
      old.swap(FItems);
    }
  }

 private:
  mutable std::mutex FLock;
  std::condition_variable FArrived;
  std::deque<T> FItems;
  bool FWaiting = false;
};

}  // namespace plat
