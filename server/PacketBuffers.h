// Packet buffers that go round instead of back to the allocator.
//
// A client connection thread reads each packet into a buffer of its own and,
// once the packet is sent or copied into the gateway queue, keeps that buffer
// for the next packet it reads (its spares; no lock). The packets a client
// thread queues for the gateway travel together in one queue buffer, which
// the gateway writer hands back to a shared stock once they are sent; the
// next thread to queue takes one from there under one lock. So a steady
// stream of packets costs no allocation, and no buffer is freed by a thread
// other than the one that took it. A thread's spares go back to the
// allocator before it waits for its client; the stock is bounded and
// emptied when the writer idles.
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
