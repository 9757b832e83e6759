// The shapes of load the bench puts on the server, each printing one line per
// result ("<shape> key=value ..."). Each returns false when a run failed (its
// line says why).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct TOptions {
  std::vector<int> Senders{1, 8, 64};     // fanin
  std::vector<int> Pairs{1, 8, 64};       // chat, s2s
  std::vector<int> Idle{0, 10000};        // oneway: idle clients connected meanwhile
  std::vector<int> Clients{1000, 10000};  // memory
  std::vector<std::string> Kinds{"chat", "message"};  // s2s
  // fanin: what frees a place in a sender's window: the gateway's receipt of
  // the message ("gateway"), or the server's MSG_ACK to the sender ("ack").
  std::string FaninCredit = "gateway";
  uint64_t Messages = 200000;    // per fanin run, all senders together
  uint64_t ChatMessages = 600000;  // per chat run (chats are cheaper: runs of a second or so)
  uint64_t S2sMessages = 40000;  // the same through the gateway simulator (it keeps them all)
  int Window = 32;               // messages in flight per sender
  int Samples = 20000;           // latency samples per result
  int S2sSamples = 5000;
  int Payload = 512;             // bytes of text or chat content
  int Threads = 4;               // bench threads driving the senders
};

bool Fanin(const TOptions& o);
bool Oneway(const TOptions& o);
bool Memory(const TOptions& o);
bool Chat(const TOptions& o);
bool S2s(const TOptions& o);

}  // namespace bench
