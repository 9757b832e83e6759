/*
 * Counts a packet in the client memory only on the first Hold and the last LetGo: three backlogs
 * holding 1000 bytes of capacity add 1000, not 3000.
 */
#include "SharedBytes.h"

#include "ClientMemory.h"

namespace plat {

void TSharedBytes::Hold() const {
  if (FHolders.fetch_add(1, std::memory_order_relaxed) == 0)
    TClientMemory::Instance().Add(static_cast<int64_t>(Cost()));
}

void TSharedBytes::LetGo() const {
  if (FHolders.fetch_sub(1, std::memory_order_relaxed) == 1)
    TClientMemory::Instance().Sub(static_cast<int64_t>(Cost()));
}

const TShared& TShareSource::Share() {
  if (!FShared) {
    if (FOwner) {
      // Moving the vector keeps its buffer's address, so FData stays valid.
      FShared = std::make_shared<const TSharedBytes>(std::move(*FOwner));
      FOwner->clear();
    } else {
      FShared = std::make_shared<const TSharedBytes>(FData, FSize);
    }
  }
  return FShared;
}

}  // namespace plat
