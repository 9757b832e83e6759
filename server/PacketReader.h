// Reading a whole packet, its header read already, from a client's or the
// gateway's connection.
//
// A packet of up to a chunk, or one that has arrived whole in the input
// buffer, goes straight into one buffer of its size. A larger one is held in
// chunks while its bytes come in, so that it costs what arrived (a chunk at
// most more), whatever its Size announced; once whole, it is put together in
// one buffer of its size, each chunk given back as it is copied (a few MiB
// of chunks are kept for the next large packets, the rest return to the
// system).
#pragma once

#include <cstddef>

#include "Msg_SvrRecord.h"
#include "platform/IdTCPConnection.h"

// The most a packet's memory runs ahead of the bytes that arrived.
constexpr size_t kPacketReadChunk = 64u << 10;

// Reads the packet that header opens (header.Size >= 8, the caller's bound
// checked): the result holds its header.Size bytes, the header first. room is
// an empty buffer whose capacity a small packet may use. Raises as
// ReadBuffer. The connection's reading thread.
TBytes ReadWholePacket(plat::TIdTCPConnection& c, const TPacketHeader& header,
                       TBytes room = TBytes());
