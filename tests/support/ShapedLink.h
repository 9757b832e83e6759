// A slow link on one machine: the calling thread (and every thread and
// process it starts from then on) moves into a network namespace of its own,
// whose loopback carries what leaves one port at a given rate through a
// short queue, so that bytes the kernel has sent spend a while on their way
// and a connection has a round trip of its own, as on a real network.
#pragma once

#include <string>

namespace testing_support {

// Enters the namespace and shapes it: lo up with the usual Ethernet frame
// size, traffic from port at kbit kbit/s through a queue of `packets`
// packets, everything else unlimited. False, with why, when it cannot be
// made here (not root, no tc, no traffic shaping in the kernel): the caller
// skips its test and says why. Call it before the test starts any thread.
bool EnterShapedLoopback(int port, int kbit, int packets, std::string& why);

}  // namespace testing_support
