// Small packets that tests build and read.
#pragma once

#include <cstdint>
#include <string>

#include "TestClient.h"

namespace testing_support {

// A MSG_LOGIN packet.
Bytes LoginPacket(const std::string& id, const std::string& name, int32_t state = 1,
                  int32_t value1 = 0, int32_t value2 = 0);
// A header-only packet.
Bytes HeaderPacket(uint32_t cmd, uint32_t size = 8);
uint32_t U32At(const Bytes& b, size_t off);

}  // namespace testing_support
