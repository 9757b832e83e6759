// Whole packets read from a connection, whichever way their bytes arrive: in
// one go, or a little at a time so that a large one is held in chunks and
// put together. Every byte lands where it belongs, and the stream stays in
// step for what follows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "server/PacketReader.h"
#include "support/TestClient.h"

using namespace testing_support;

namespace {

// A packet of size bytes whose body counts up, so that a byte out of place
// shows.
Bytes Numbered(uint32_t size) {
  Bytes p(size);
  TPacketHeader{1011, size}.Write(p.data());
  for (size_t i = TPacketHeader::SizeOf; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return p;
}

}  // namespace

TEST(PacketReader, EveryByteInPlaceWhicheverWayItArrives) {
  constexpr uint32_t kChunk = kPacketReadChunk;
  const uint32_t sizes[] = {8, 9, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 5,
                            (1u << 20) + 17};
  for (bool trickle : {false, true}) {
    for (uint32_t size : sizes) {
      SCOPED_TRACE(::testing::Message() << "size " << size << (trickle ? " trickled" : " at once"));
      TestListener listener;
      TestClient peer(listener.Port());
      TestClient accepted = listener.Accept();
      plat::TIdTCPConnection c(::dup(accepted.Fd()));
      Bytes stream = Numbered(size);
      const Bytes next = Numbered(12);  // the packet behind it
      stream.insert(stream.end(), next.begin(), next.end());
      std::thread sending([&] {
        const size_t piece = trickle ? 999 : stream.size();
        for (size_t at = 0; at < stream.size(); at += piece) {
          if (!peer.Send(stream.data() + at, std::min(piece, stream.size() - at))) return;
          if (trickle) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
      uint8_t raw[TPacketHeader::SizeOf];
      c.ReadBuffer(raw, sizeof raw, 5000);
      if (!trickle) c.InputBufferSize();  // what arrived meanwhile waits in the buffer
      TBytes room;
      room.reserve(100);  // a spare buffer, too small for most of them
      TBytes packet = ReadWholePacket(c, TPacketHeader::Read(raw), std::move(room));
      uint8_t after[12];
      c.ReadBuffer(after, sizeof after, 5000);
      sending.join();
      ASSERT_EQ(packet.size(), size);
      EXPECT_TRUE(std::equal(packet.begin(), packet.end(), stream.begin()));
      EXPECT_TRUE(std::equal(after, after + sizeof after, next.begin()));
    }
  }
}
