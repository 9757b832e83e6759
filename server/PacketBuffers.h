// Packet buffers that go round instead of back to the allocator.
//
// A client connection thread reads a packet into a buffer of its own when it
// has not arrived whole, and keeps that buffer for the next such packet once
// it is done with (its spares; no lock). The packets a client thread hands to
// the gateway are copied back to back into blocks of one size; the gateway
// writer hands a block back to a shared stock once its bytes went out, and
// the next thread that needs one takes it from there under one lock (the
// thread keeps one block for itself while busy). So a steady stream of
// packets costs no allocation. A thread's spares and its block go back
// before it waits for its client; the stock is bounded and emptied when the
// writer has been idle for a pass.
#pragma once

#include <deque>
#include <vector>

#include "Msg_SvrRecord.h"

// An empty buffer, with room already when a spare one is at hand.
TBytes TakePacketBuffer();
// Keeps a buffer that is done with for this thread's next TakePacketBuffer.
void KeepPacketBuffer(TBytes&& buffer);
// Gives this thread's spares back to the allocator.
void ReleasePacketBuffers();

// The room of a buffer for packets queued together.
constexpr size_t kQueueBlockBytes = 64u << 10;
// An empty buffer with room for kQueueBlockBytes, from the stock when it has
// one.
TBytes TakeQueueBuffer();
// Buffers whose bytes went out, to the stock under one lock (what it has no
// room for goes back to the allocator); they are left empty.
void ReturnQueueBuffers(std::deque<TBytes>::iterator first, std::deque<TBytes>::iterator last);
void ReturnQueueBuffers(std::vector<TBytes>& buffers);
// Gives the stock back to the allocator.
void TrimQueueBufferStock();
