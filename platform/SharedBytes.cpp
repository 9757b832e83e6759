#include "SharedBytes.h"

#include "ClientMemory.h"

namespace plat {

TSharedBytes::TSharedBytes(std::vector<uint8_t>&& bytes) : FBytes(std::move(bytes)) {
  TClientMemory::Instance().Add(static_cast<int64_t>(FBytes.capacity()));
}

TSharedBytes::TSharedBytes(const uint8_t* data, size_t n) : FBytes(data, data + n) {
  TClientMemory::Instance().Add(static_cast<int64_t>(FBytes.capacity()));
}

TSharedBytes::~TSharedBytes() {
  TClientMemory::Instance().Sub(static_cast<int64_t>(FBytes.capacity()));
}

const TShared& TShareSource::Share() {
  if (!FShared) {
    if (FOwner) {
      FShared = std::make_shared<const TSharedBytes>(std::move(*FOwner));
      FOwner->clear();
    } else {
      FShared = std::make_shared<const TSharedBytes>(FData, FSize);
    }
  }
  return FShared;
}

}  // namespace plat
