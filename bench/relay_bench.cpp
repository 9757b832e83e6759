// Measures the real server program on 127.0.0.1 in the shapes of load it
// meets: many clients' messages into its gateway link (fanin), the time from
// a client's send to the gateway's receipt (oneway), the memory of idle
// logged-in clients (memory), chats between clients of the one server (chat)
// and between clients of two servers through the simulated gateway (s2s).
// Every run is bounded by a count of messages and ends by itself.
//
//   relay_bench [shape ...] [--option value ...]     (relay_bench --help)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Shapes.h"

namespace {

// The defaults shown here are typed in by hand and repeat the initialisers of TOptions; change
// both together.
const char* kUsage = R"(relay_bench [shape ...] [options]
Shapes (all when none is named): fanin oneway memory chat s2s
  --senders 1,8,64       fanin: clients sending at once
  --fanin-credit gateway fanin: a message leaves the window when the gateway has it
                         (gateway) or when its MSG_ACK is back (ack)
  --pairs 1,8,64         chat, s2s: sender -> receiver pairs sending at once
  --idle 0,10000         oneway: idle logged-in clients connected meanwhile
  --clients 1000,10000   memory: idle logged-in clients
  --kinds chat,message   s2s: CHAT_DATA 2003, or MSG_WRITEDATA_1012 (received as 1011)
  --messages 200000      messages per fanin run (all senders together)
  --chat-messages 600000 messages per chat run
  --s2s-messages 40000   messages per s2s run
  --window 32            messages in flight per sender
  --samples 20000        latency samples (oneway, chat_rtt)
  --s2s-samples 5000     latency samples (s2s_rtt)
  --payload 512          bytes of message text or chat content (at least 16)
  --threads 4            bench threads driving the senders
Each result is one line: "<shape> key=value ...", or "<shape> FAILED: why".
)";

// Items that are not numbers, empty ones included, become 0, and an empty text gives an empty
// list. Nothing is refused here; main checks the result with AllAtLeast.
std::vector<int> IntList(const std::string& text) {
  std::vector<int> out;
  std::stringstream s(text);
  for (std::string item; std::getline(s, item, ',');) out.push_back(std::atoi(item.c_str()));
  return out;
}

std::vector<std::string> TextList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string item; std::getline(s, item, ',');) out.push_back(item);
  return out;
}

// An empty list fails too, because the shapes dereference the maximum of Senders and Pairs without
// checking for an end iterator.
bool AllAtLeast(const std::vector<int>& v, int least) {
  if (v.empty()) return false;
  for (int n : v)
    if (n < least) return false;
  return true;
}

// Idle clients need a descriptor each, here and in the server (which
// inherits the limit).
void RaiseFileLimit() {
  rlimit r{};
  // Lifts the soft limit to the hard one, which needs no privilege. If either call fails the old
  // limit stays, and a run that needs more descriptors reports its own failure.
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::TOptions o;
  std::vector<std::string> shapes;
  // Each entry stores its value straight into o without judging it. Text that is no number becomes
  // 0, which the range check after the loop turns down wherever 0 is not allowed.
  const std::map<std::string, std::function<void(const std::string&)>> options = {
      {"--senders", [&](const std::string& v) { o.Senders = IntList(v); }},
      {"--fanin-credit", [&](const std::string& v) { o.FaninCredit = v; }},
      {"--pairs", [&](const std::string& v) { o.Pairs = IntList(v); }},
      {"--idle", [&](const std::string& v) { o.Idle = IntList(v); }},
      {"--clients", [&](const std::string& v) { o.Clients = IntList(v); }},
      {"--kinds", [&](const std::string& v) { o.Kinds = TextList(v); }},
      {"--messages",
       [&](const std::string& v) { o.Messages = std::strtoull(v.c_str(), nullptr, 10); }},
      {"--chat-messages",
       [&](const std::string& v) { o.ChatMessages = std::strtoull(v.c_str(), nullptr, 10); }},
      {"--s2s-messages",
       [&](const std::string& v) { o.S2sMessages = std::strtoull(v.c_str(), nullptr, 10); }},
      {"--window", [&](const std::string& v) { o.Window = std::atoi(v.c_str()); }},
      {"--samples", [&](const std::string& v) { o.Samples = std::atoi(v.c_str()); }},
      {"--s2s-samples", [&](const std::string& v) { o.S2sSamples = std::atoi(v.c_str()); }},
      {"--payload", [&](const std::string& v) { o.Payload = std::atoi(v.c_str()); }},
      {"--threads", [&](const std::string& v) { o.Threads = std::atoi(v.c_str()); }},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    auto option = options.find(arg);
    // An option takes the next argument as its value, whatever it looks like. One that stands last
    // has no value and falls through to the error below, as does an unknown name starting with
    // "--"; everything else is kept as a shape name.
    if (option != options.end() && i + 1 < argc) {
      option->second(argv[++i]);
    } else if (arg.rfind("--", 0) != 0) {
      shapes.push_back(arg);
    } else {
      std::fprintf(stderr, "unknown or incomplete option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  // Checked once, after all options are in, so the shapes can rely on it: they divide by the pair
  // and sender counts, index the first client and write a stamp into the payload. The kinds and
  // the fanin credit are checked by their own shapes.
  if (!AllAtLeast(o.Senders, 1) || !AllAtLeast(o.Pairs, 1) || !AllAtLeast(o.Idle, 0) ||
      !AllAtLeast(o.Clients, 1) || o.Messages == 0 || o.ChatMessages == 0 || o.S2sMessages == 0 || o.Window <= 0 ||
      o.Samples <= 0 || o.S2sSamples <= 0 || o.Payload < 16 || o.Threads <= 0) {
    std::fprintf(stderr, "bad option value\n%s", kUsage);
    return 2;
  }
  if (shapes.empty()) shapes = {"fanin", "oneway", "memory", "chat", "s2s"};

  // Has to come before any shape runs, since a server started earlier would have inherited the
  // lower limit.
  RaiseFileLimit();
  const std::map<std::string, std::function<bool(const bench::TOptions&)>> runners = {
      {"fanin", bench::Fanin}, {"oneway", bench::Oneway}, {"memory", bench::Memory},
      {"chat", bench::Chat},   {"s2s", bench::S2s},
  };
  bool ok = true;
  // Shapes run one after another in the order given, and a name given twice runs twice. Names are
  // looked up as their turn comes, so results of earlier shapes are already printed when an
  // unknown one ends the program.
  for (const std::string& shape : shapes) {
    auto runner = runners.find(shape);
    if (runner == runners.end()) {
      std::fprintf(stderr, "unknown shape %s\n%s", shape.c_str(), kUsage);
      return 2;
    }
    // The call stands on the right of &=, which does not short-circuit, so a failed shape does not
    // keep the later ones from running.
    ok &= runner->second(o);
  }
  // 0 means that every shape succeeded, 1 that at least one failed; 2 is kept for wrong arguments.
  return ok ? 0 : 1;
}
