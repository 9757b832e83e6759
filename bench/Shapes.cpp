/*
 * Drives client connections against a real server process and prints a result line for each
 * measured case. Each shape runs its body inside Guarded, which turns an exception into a FAILED
 * line and a false return, so helpers report trouble by throwing. The usual path is to start a
 * server, log in as many clients as the largest case needs, wait until the gateway side has seen
 * what it must, do an uncounted warm-up, then measure. Latency cases time one packet at a time and
 * go through Percentiles; load cases hand a set of flows to RunPipelined and go through
 * Throughput.
 */
#include "Shapes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "BenchConn.h"
#include "BenchServer.h"
#include "Pipeline.h"
#include "server/Msg_SvrConst.h"
#include "server/RecipientPacket.h"
#include "support/RelayServer.h"
#include "tools/msgclient/ClientPackets.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using testing_support::RelayOptions;
using testing_support::RelayServer;

constexpr int kWarmup = 200;  // latency rounds not counted
constexpr auto kWait = std::chrono::seconds(30);

// Whatever is wrong with a run, the rest of the shapes still run.
struct TFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void Line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  // Flushed per line so that a finished result is out even when stdout is a pipe and a later shape
  // takes long or ends the process.
  std::fflush(stdout);
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// ---------------------------------------------------------------- packets

std::string Payload(const TOptions& o) { return std::string(static_cast<size_t>(o.Payload), 'x'); }

// MSG_WRITEDATA_1012 from sender to `to`; the stamp goes into the text.
TFlow MessageFlow(const std::string& sender, const std::string& to, const TOptions& o) {
  TFlow f;
  f.Packet = msgclient::MessagePacket(sender, Payload(o), {to});
  // HeadSize is where the text begins, so the stamp overwrites the first payload bytes in place
  // and the packet keeps its length. The payload must therefore be long enough to hold a stamp;
  // main turns down anything under 16 bytes.
  f.StampAt = layouts::WriteData.HeadSize;
  return f;
}

// CHAT_DATA 2003 to `to`: no entry, the payload as content.
TFlow ChatFlow(const std::string& to, const TOptions& o) {
  TFlow f;
  f.Packet = msgclient::ChatPacket("", Payload(o), {to});
  f.StampAt = layouts::Chat.HeadSize;
  return f;
}

// ---------------------------------------------------------------- clients

// Logs in ids prefix<from> .. prefix<to - 1> on a few threads at once and
// appends them to out in that order (so out[i] is prefix<i> when from is
// out.size()).
void LoginMany(int port, const std::string& prefix, int from, int to, std::vector<BenchConn>& out) {
  // Nothing to do when enough clients are logged in already, which lets callers pass growing or
  // repeated totals without checking.
  if (to <= from) return;
  const int threads = std::min(8, to - from);
  // Sized in advance so that each thread moves its connections into slots of its own and needs no
  // lock for them; the mutex guards only the failure text.
  std::vector<BenchConn> made(static_cast<size_t>(to - from));
  std::mutex lock;
  std::string failure;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        try {
          // Threads take every threads-th id. With from 0, to 20 and 8 threads, thread 3 logs in
          // 3, 11 and 19. A login that throws ends that thread's share only; the others go on, and
          // the last failure stored is the one reported.
          for (int i = from + t; i < to; i += threads)
            made[static_cast<size_t>(i - from)] = BenchConn(port, prefix + std::to_string(i));
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> g(lock);
          failure = e.what();
        }
      });
  }
  // The jthreads were joined as the block above closed, so failure and made can be read here
  // without the lock. On a failure nothing is appended to out, and the connections already made
  // are closed with made.
  if (!failure.empty()) throw TFailed(failure);
  for (BenchConn& c : made) out.push_back(std::move(c));
}

// The flow a message at the gateway belongs to: its sender is "s<flow>".
std::optional<size_t> SenderIndex(const uint8_t* packet, size_t size) {
  const size_t at = layouts::WriteData.SendID;
  // The whole id field must lie inside the packet before its first byte is read. Anything that is
  // not an "s" followed by a digit gives no flow, so the caller credits nobody for it.
  if (size < at + msgclient::kSendIdWidth || packet[at] != 's') return std::nullopt;
  size_t index = 0, k = at + 1;
  // Stops at the first non-digit or at the end of the field: "s12" gives 12. The bound on k must
  // be tested before packet[k] is read.
  for (; k < at + msgclient::kSendIdWidth && std::isdigit(packet[k]); ++k)
    index = index * 10 + static_cast<size_t>(packet[k] - '0');
  // An "s" with no digit after it would otherwise pass for flow 0.
  if (k == at + 1) return std::nullopt;
  return index;
}

// ---------------------------------------------------------------- figures

std::string Percentiles(std::vector<double> us) {
  if (us.empty()) return "samples=0";
  std::sort(us.begin(), us.end());
  auto at = [&](double p) {
    // Nearest rank, with no interpolation: of 5 sorted samples p50 is ceil(2.5) = 3, so index 2,
    // and p99 is ceil(4.95) = 5, so index 4. The clamps keep the index inside the vector at both
    // ends. With few samples the high percentiles are simply the maximum.
    const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(us.size())));
    return us[std::min(us.size() - 1, rank == 0 ? 0 : rank - 1)];
  };
  return "samples=" + std::to_string(us.size()) + " p50_us=" + Fixed(at(0.5), 0) +
         " p99_us=" + Fixed(at(0.99), 0) + " p999_us=" + Fixed(at(0.999), 0) +
         " max_us=" + Fixed(us.back(), 0);
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double CpuOf(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t pid : pids) sum += SampleProcess(pid).CpuSeconds;
  return sum;
}

// CPU seconds of the servers and of the bench itself, from the start of a
// measured phase.
struct TCpuMeter {
  // The baselines are read during construction, so build the meter after the warm-up and right
  // before the measured run. Server0 is computed from Servers, which works only because Servers is
  // declared before it; members are initialised in declaration order, not in the order of this
  // list.
  explicit TCpuMeter(std::vector<pid_t> servers)
      : Servers(std::move(servers)), Server0(CpuOf(Servers)), Bench0(CpuOf({::getpid()})) {}
  double Server() const { return CpuOf(Servers) - Server0; }
  double Bench() const { return CpuOf({::getpid()}) - Bench0; }
  std::vector<pid_t> Servers;
  double Server0, Bench0;
};

// messages/s, server CPU per message and cores over a measured phase; the
// bench's own cores show whether it, rather than the server, was the limit.
std::string Throughput(uint64_t total, Clock::duration wall, const TCpuMeter& cpu) {
  const double seconds = std::chrono::duration<double>(wall).count();
  // CPU is read at this moment while wall is given by the caller, so call this as soon as the
  // phase ends. For 200000 messages in 2 s using 3 s of server CPU the line shows 100000
  // messages/s, 15.0 us per message and 1.50 cores. With several servers their CPU is summed.
  // Neither total nor wall may be zero.
  const double server = cpu.Server();
  return "msg_per_s=" + Fixed(static_cast<double>(total) / seconds, 0) +
         " server_cpu_us_per_msg=" + Fixed(server * 1e6 / static_cast<double>(total), 1) +
         " server_cores=" + Fixed(server / seconds, 2) +
         " bench_cores=" + Fixed(cpu.Bench() / seconds, 2) + " seconds=" + Fixed(seconds, 2);
}

TPipelineRun RunOf(const TOptions& o, uint64_t perFlow) {
  TPipelineRun run;
  run.PerFlow = perFlow;
  run.Window = o.Window;
  run.Threads = o.Threads;
  return run;
}

void Require(const TPipelineResult& r) {
  // Turns a failed run into the exception that Guarded prints, so no figures are ever computed
  // from a run that did not complete.
  if (!r.Ok) throw TFailed(r.Why);
}

// A -> B -> A, one packet in flight; b receives and a receives recvCmd.
std::vector<double> RoundTrips(BenchConn& a, BenchConn& b, TFlow ab, TFlow ba, uint32_t recvCmd,
                               int samples) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(samples));
  for (int i = 0; i < kWarmup + samples; ++i) {
    // Both stamps are set before the clock is read, so that stamping is not timed. The flows are
    // the function's own copies, so the caller's packets stay as they were.
    StampSequence(ab.Packet.data(), ab.StampAt, static_cast<uint64_t>(i));
    StampSequence(ba.Packet.data(), ba.StampAt, static_cast<uint64_t>(i));
    const Clock::time_point t0 = Clock::now();
    if (!a.WriteAll(ab.Packet.data(), ab.Packet.size(), kWait) || !b.WaitFor(recvCmd, kWait))
      throw TFailed("round trip " + std::to_string(i) + ": nothing at " + b.Id());
    if (!b.WriteAll(ba.Packet.data(), ba.Packet.size(), kWait) || !a.WaitFor(recvCmd, kWait))
      throw TFailed("round trip " + std::to_string(i) + ": nothing back at " + a.Id());
    // The sample is the full way there and back, not half of it. The first kWarmup rounds are run
    // the same way but dropped.
    if (i >= kWarmup) us.push_back(Micros(Clock::now() - t0));
  }
  return us;
}

// K pairs a[i] -> b[i], each keeping the window in flight (freed as b[i]
// gets its packets, recvCmd), flow(i) making pair i's packets: a short run to
// warm up, then `messages` in all, measured. Returns "window=W messages=N "
// and the throughput.
template <class MakeFlow>
std::string Pairs(int k, std::vector<BenchConn>& a, std::vector<BenchConn>& b, uint32_t recvCmd,
                  MakeFlow&& flow, uint64_t messages, const std::vector<pid_t>& pids,
                  const TOptions& o) {
  std::vector<TFlow> flows;
  for (size_t i = 0; i < static_cast<size_t>(k); ++i) {
    // The flows point into a and b, so both vectors need at least k connections and must not grow
    // while the flows are in use. Callers log in the largest k beforehand and then reuse the first
    // k for each case.
    flows.push_back(flow(i));
    flows.back().Sender = &a[i];
    flows.back().Receiver = &b[i];
    flows.back().ReceiveCmd = recvCmd;
    flows.back().Credit = TCredit::Receiver;
  }
  Require(RunPipelined(flows, RunOf(o, 2 * static_cast<uint64_t>(o.Window))));
  // Division rounds down, so total is recomputed from the share and is what gets reported: 200000
  // messages over 3 pairs are 66666 each, 199998 in all. The minimum of 1 keeps every pair busy
  // when there are fewer messages than pairs.
  const uint64_t perFlow = std::max<uint64_t>(1, messages / static_cast<uint64_t>(k));
  const uint64_t total = perFlow * static_cast<uint64_t>(k);
  const TCpuMeter cpu(pids);
  const TPipelineResult r = RunPipelined(flows, RunOf(o, perFlow));
  Require(r);
  return "window=" + std::to_string(o.Window) + " messages=" + std::to_string(total) + " " +
         Throughput(total, r.End - r.Start, cpu);
}

template <class F>
bool Guarded(const std::string& shape, F&& body) {
  // Unwinding destroys the servers and connections local to body before the handler runs, so the
  // next shape starts without them.
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    Line(shape + " FAILED: " + e.what());
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- fanin

bool Fanin(const TOptions& o) {
  return Guarded("fanin", [&] {
    // Checked inside the guarded body so that a wrong value shows up as this shape's FAILED line,
    // before a server is started.
    const bool byAck = o.FaninCredit == "ack";
    if (!byAck && o.FaninCredit != "gateway") throw TFailed("unknown credit " + o.FaninCredit);
    const int most = *std::max_element(o.Senders.begin(), o.Senders.end());
    // Before the server: its gateway reader credits it to the last.
    TOutsideCredit credit(static_cast<size_t>(most));
    BenchServer server([&credit](uint32_t cmd, const uint8_t* packet, size_t size) {
      if (cmd != MSG_WRITEDATA) return;
      // The slot number comes from the sender's id, which is why the clients below must be named
      // "s" plus their index and why flow i uses slot i. Packets with other senders are ignored.
      if (const std::optional<size_t> flow = SenderIndex(packet, size)) credit.Add(*flow);
    });
    RawGateway& gw = server.Gateway();
    std::vector<BenchConn> senders;
    LoginMany(server.ListenPort(), "s", 0, most, senders);
    for (int k : o.Senders) {
      std::vector<TFlow> flows;
      for (size_t i = 0; i < static_cast<size_t>(k); ++i) {
        flows.push_back(MessageFlow(senders[i].Id(), "gw", o));
        flows.back().Sender = &senders[i];
        flows.back().Credit = byAck ? TCredit::Ack : TCredit::Outside;
        flows.back().Outside = &credit;
        flows.back().OutsideSlot = i;
      }
      // A short unmeasured run first, so that every connection has warmed up.
      const uint64_t warm = 2 * static_cast<uint64_t>(o.Window);
      // The count the gateway must reach once the warm-up is through, taken before the run because
      // arrivals begin during it. With 64 senders and a window of 32 the warm-up adds 64 * 64 =
      // 4096. Messages of earlier cases are already in Count.
      const uint64_t base = gw.Count(MSG_WRITEDATA) + warm * static_cast<uint64_t>(k);
      Require(RunPipelined(flows, RunOf(o, warm)));
      // With credit by ack the senders can be done before the gateway has everything. Waiting here
      // keeps late warm-up messages out of the measured count and CPU.
      if (!gw.WaitCount(MSG_WRITEDATA, base, kWait)) throw TFailed("warm-up lost messages");

      const uint64_t perFlow = std::max<uint64_t>(1, o.Messages / static_cast<uint64_t>(k));
      const uint64_t total = perFlow * static_cast<uint64_t>(k);
      const TCpuMeter cpu({server.Pid()});
      const TPipelineResult r = RunPipelined(flows, RunOf(o, perFlow));
      Require(r);
      if (!gw.WaitCount(MSG_WRITEDATA, base + total, kWait))
        throw TFailed("the gateway has " + std::to_string(gw.Count(MSG_WRITEDATA) - base) +
                      " of " + std::to_string(total));
      // The wall time ends at the last arrival at the gateway rather than at the end of the run,
      // so both kinds of credit are measured to the same point.
      Line("fanin senders=" + std::to_string(k) + " window=" + std::to_string(o.Window) +
           " credit=" + o.FaninCredit +
           " messages=" + std::to_string(total) + " " +
           Throughput(total, gw.LastArrival(MSG_WRITEDATA) - r.Start, cpu));
    }
  });
}

// ---------------------------------------------------------------- oneway

bool Oneway(const TOptions& o) {
  return Guarded("oneway", [&] {
    BenchServer server;
    RawGateway& gw = server.Gateway();
    BenchConn probe(server.ListenPort(), "probe");
    std::vector<BenchConn> idle;
    std::vector<int> counts = o.Idle;
    // Clients are only ever added, so the counts must rise; a repeated count logs in nobody and
    // measures again.
    std::sort(counts.begin(), counts.end());
    for (int n : counts) {
      LoginMany(server.ListenPort(), "idle", static_cast<int>(idle.size()), n, idle);
      // The 1 is the probe's own login. Waiting for all of them keeps login traffic out of the
      // samples.
      if (!gw.WaitCount(ADMIN_USER_LOGIN, 1 + idle.size(), kWait))
        throw TFailed("the gateway did not see every login");
      TFlow f = MessageFlow("probe", "gw", o);
      std::vector<double> us;
      us.reserve(static_cast<size_t>(o.Samples));
      // Starts from the messages of earlier counts, so that each ++seen below waits for exactly
      // the message just sent.
      uint64_t seen = gw.Count(MSG_WRITEDATA);
      for (int i = 0; i < kWarmup + o.Samples; ++i) {
        StampSequence(f.Packet.data(), f.StampAt, static_cast<uint64_t>(i));
        const Clock::time_point t0 = Clock::now();
        // The ack is awaited as well, so that it is consumed before the next round and only one
        // message is ever under way. It does not lengthen the sample, which ends at the gateway's
        // arrival time.
        if (!probe.WriteAll(f.Packet.data(), f.Packet.size(), kWait) ||
            !gw.WaitCount(MSG_WRITEDATA, ++seen, kWait) || !probe.WaitFor(MSG_ACK, kWait))
          throw TFailed("message " + std::to_string(i) + " did not arrive");
        if (i >= kWarmup) us.push_back(Micros(gw.LastArrival(MSG_WRITEDATA) - t0));
      }
      Line("oneway idle=" + std::to_string(n) + " " + Percentiles(us));
    }
  });
}

// ---------------------------------------------------------------- memory

bool Memory(const TOptions& o) {
  return Guarded("memory", [&] {
    BenchServer server;
    auto settledRss = [&] {
      // Until two looks half a second apart agree within 1% (three seconds at most).
      int64_t last = SampleProcess(server.Pid()).RssKib;
      for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const int64_t now = SampleProcess(server.Pid()).RssKib;
        // Multiplied out to stay in integers: from 10000 to 10090 KiB is 9000 <= 10000 and counts
        // as settled, while 10150 gives 15000 and is looked at again.
        if (std::llabs(now - last) * 100 <= last) return now;
        last = now;
      }
      return last;
    };
    // Taken once with no client connected, so each result below compares all n clients with the
    // empty server, not with the previous count.
    const int64_t before = settledRss();
    std::vector<BenchConn> idle;
    std::vector<int> counts = o.Clients;
    std::sort(counts.begin(), counts.end());
    for (int n : counts) {
      LoginMany(server.ListenPort(), "idle", static_cast<int>(idle.size()), n, idle);
      if (!server.Gateway().WaitCount(ADMIN_USER_LOGIN, idle.size(), kWait))
        throw TFailed("the gateway did not see every login");
      const int64_t after = settledRss();
      Line("memory clients=" + std::to_string(n) + " rss_before_kib=" + std::to_string(before) +
           " rss_after_kib=" + std::to_string(after) + " kib_per_client=" +
           Fixed(static_cast<double>(after - before) / std::max(1, n), 1));
    }
  });
}

// ---------------------------------------------------------------- chat

bool Chat(const TOptions& o) {
  return Guarded("chat", [&] {
    BenchServer server;
    RawGateway& gw = server.Gateway();
    const int most = std::max(1, *std::max_element(o.Pairs.begin(), o.Pairs.end()));
    std::vector<BenchConn> a, b;
    LoginMany(server.ListenPort(), "a", 0, most, a);
    LoginMany(server.ListenPort(), "b", 0, most, b);
    // Both groups together; a chat sent to a user who is not logged in yet would not test delivery
    // inside this server.
    if (!gw.WaitCount(ADMIN_USER_LOGIN, 2 * static_cast<uint64_t>(most), kWait))
      throw TFailed("the gateway did not see every login");

    Line("chat_rtt " + Percentiles(RoundTrips(a[0], b[0], ChatFlow(b[0].Id(), o),
                                              ChatFlow(a[0].Id(), o), CHAT_DATA, o.Samples)));
    for (int k : o.Pairs)
      Line("chat pairs=" + std::to_string(k) + " " +
           Pairs(k, a, b, CHAT_DATA, [&](size_t i) { return ChatFlow(b[i].Id(), o); },
                 o.ChatMessages, {server.Pid()}, o));
    // Every chat named a user connected here: none may have gone to the gateway.
    if (gw.Count(CHAT_DATA) != 0)
      throw TFailed(std::to_string(gw.Count(CHAT_DATA)) + " chats went to the gateway");
  });
}

// ---------------------------------------------------------------- s2s

bool S2s(const TOptions& o) {
  bool ok = true;
  for (const std::string& kind : o.Kinds) {
    // A fresh pair of servers per kind: the simulator keeps every packet.
    ok &= Guarded("s2s kind=" + kind, [&] {
      const bool chat = kind == "chat";
      if (!chat && kind != "message") throw TFailed("unknown kind");
      // Their terminal mirrors write to /dev/null, as for the other shapes.
      const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      RelayOptions first;
      first.StdoutFd = devNull;
      // Must be declared before the second server, which uses its gateway through a pointer;
      // destruction in reverse order then ends the borrower first.
      RelayServer one(first);
      RelayOptions second;
      second.ServerId = "S02";
      second.Seq = "4";
      second.SharedGateway = &one.Gateway();
      second.StdoutFd = devNull;
      RelayServer two(second);
      ::close(devNull);
      gwsim::GatewaySim& sim = one.Gateway();

      const int most = std::max(1, *std::max_element(o.Pairs.begin(), o.Pairs.end()));
      std::vector<BenchConn> a, b;
      LoginMany(one.ListenPort(), "a", 0, most, a);
      LoginMany(two.ListenPort(), "b", 0, most, b);
      // The gateway routes to a user once it has taken the login.
      const bool known = testing_support::WaitUntil(
          [&] {
            // Each user must be known under the session of the server it logged in to: the a
            // clients on the first, the b clients on the second. A login seen under another
            // session does not count.
            for (int i = 0; i < most; ++i)
              if (sim.SessionOf("a" + std::to_string(i)) != one.Session() ||
                  sim.SessionOf("b" + std::to_string(i)) != two.Session())
                return false;
            return true;
          },
          kWait);
      if (!known) throw TFailed("the gateway did not take every login");

      // A message is sent under one command and received under another, so the receivers wait for
      // MSG_WRITEDATA; a chat keeps CHAT_DATA on both sides.
      const uint32_t received = chat ? CHAT_DATA : MSG_WRITEDATA;
      auto flow = [&](const BenchConn& from, const BenchConn& to) {
        return chat ? ChatFlow(to.Id(), o) : MessageFlow(from.Id(), to.Id(), o);
      };
      Line("s2s_rtt kind=" + kind + " " +
           Percentiles(RoundTrips(a[0], b[0], flow(a[0], b[0]), flow(b[0], a[0]), received,
                                  o.S2sSamples)));
      // Both servers are metered, so the CPU per message covers the sending and the receiving
      // server together.
      const std::vector<pid_t> pids{one.Process().Pid(), two.Process().Pid()};
      for (int k : o.Pairs)
        Line("s2s kind=" + kind + " pairs=" + std::to_string(k) + " " +
             Pairs(k, a, b, received, [&](size_t i) { return flow(a[i], b[i]); }, o.S2sMessages,
                   pids, o) +
             " (two servers; the bench runs the gateway)");
      // Looked at after the runs, so result lines may already be out when the kind is reported as
      // failed.
      if (!sim.Unroutable().empty())
        throw TFailed(std::to_string(sim.Unroutable().size()) + " recipients were not routable");
    });
  }
  return ok;
}

}  // namespace bench
