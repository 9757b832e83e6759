#include "ThreadHooks.h"

namespace plat {
namespace {

thread_local std::function<void()> tHandOver;
thread_local bool tHandingOver = false;

}  // namespace

void SetBeforeBlock(std::function<void()> handOver) { tHandOver = std::move(handOver); }

void BeforeBlock() {
  if (!tHandOver || tHandingOver) return;
  THandingOver running;
  try {
    tHandOver();
  } catch (...) {
    // What could not be handed over is the hand-over's own business.
  }
}

THandingOver::THandingOver() : FOuter(!tHandingOver) { tHandingOver = true; }

THandingOver::~THandingOver() {
  if (FOuter) tHandingOver = false;
}

}  // namespace plat
