// A client connection thread's spare packet buffers: the buffers of the
// packets it sent to the gateway itself come back for the next packets it
// reads, so that a client sending steadily costs no allocation per packet.
// Kept only while the thread is busy: they go back to the allocator before
// it waits for its client. The calling thread's own; no lock.
#pragma once

#include "Msg_SvrRecord.h"

// An empty buffer, with room already when a spare one is at hand.
TBytes TakePacketBuffer();
// Keeps a buffer that is done with for the next TakePacketBuffer.
void KeepPacketBuffer(TBytes&& buffer);
// Gives every spare buffer back to the allocator.
void ReleasePacketBuffers();
