#include "ThreadHooks.h"

namespace plat {
namespace {

thread_local std::function<void()> tHandOver;
thread_local bool tHandingOver = false;

}  // namespace

void SetBeforeBlock(std::function<void()> handOver) { tHandOver = std::move(handOver); }

void BeforeBlock() {
  if (!tHandOver || tHandingOver) return;
  tHandingOver = true;
  try {
    tHandOver();
  } catch (...) {
    // What could not be handed over is the hand-over's own business.
  }
  tHandingOver = false;
}

}  // namespace plat
