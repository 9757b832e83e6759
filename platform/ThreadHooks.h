// Work a thread holds back to hand over in bulk (log lines, packets for the
// gateway) must not wait while that thread itself waits for a peer or for
// room. A thread names what hands its work over; the platform calls it just
// before the thread blocks on a socket or on a queue's bound.
#pragma once

#include <functional>

namespace plat {

// Sets the calling thread's hand-over (nullptr: none).
void SetBeforeBlock(std::function<void()> handOver);
// Runs the calling thread's hand-over, unless it is running already (what it
// does may block in turn). Never raises.
void BeforeBlock();

// While one lives, BeforeBlock on its thread does nothing: for a hand-over
// that orders its own waits (it hands over everything else before it waits).
class THandingOver {
 public:
  THandingOver();
  ~THandingOver();
  THandingOver(const THandingOver&) = delete;
  THandingOver& operator=(const THandingOver&) = delete;

 private:
  bool FOuter;
};

}  // namespace plat
