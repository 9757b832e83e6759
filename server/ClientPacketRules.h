// How the client link treats a packet whose sizes cannot be taken as they
// stand: one log line naming its Cmd and Size, nothing of it forwarded, and
// the end of that connection (the stream cannot be trusted to be in step).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Msg_SvrRecord.h"
#include "PacketReader.h"
#include "platform/IdTCPServer.h"

// The largest client packet the server takes: far above any message, file
// chunk or poll a client sends, far below what would let one client tie up
// the server's memory.
constexpr uint32_t kMaxClientPacketSize = 16u << 20;
// Client bodies are read in chunks of at most this many bytes, their memory
// growing as they arrive.
constexpr size_t kClientReadChunk = kPacketReadChunk;

// Raised by a handler for a packet that breaks its own sizes; the dispatcher
// logs it once and closes the connection.
class EBadClientPacket : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raises EBadClientPacket (its text saying why) unless
// minSize <= header.Size <= kMaxClientPacketSize.
void CheckClientSize(const TPacketHeader& header, uint32_t minSize);

// True when the client's next packet has arrived whole in the connection's
// input buffer, pulling what the socket holds into the buffer's room (a few
// times per batch at most) when the buffer alone does not hold it. The
// client's connection thread.
bool NextPacketWaiting(plat::TIdTCPConnection& c);
// The packets the client sent together are handled and their work handed
// over: the next batch begins. The client's connection thread.
void EndClientBatch();
// The connection the calling client connection thread serves (nullptr on
// any other thread).
plat::TIdTCPConnection*& OwnConnection();

// Reads a whole packet of header.Size bytes (the header already read) after
// CheckClientSize(header, minSize); the result holds the header first. Its
// memory grows with the bytes actually received (ReadWholePacket).
TBytes ReadClientPacket(plat::TIdPeerThread& AThread, const TPacketHeader& header,
                        uint32_t minSize);
