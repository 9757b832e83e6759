// Cost of a system-log line: producer threads queue lines to a real
// TLogThread set up as the server's system log (stamped, control characters
// escaped, mirrored to a log view whose work the main thread carries out);
// the file goes to a temp folder and the view's terminal mirror to /dev/null
// (or to the file that LOG_BENCH_MIRROR names).
//
// Without a rate the producers do nothing but log, as fast as they can (and
// meet at the queue's lock far more often than a server's threads do). With
// a rate (lines/s, all producers together) each producer logs its share in
// small bursts once a millisecond, as a busy server's connection threads
// do; the same run without logging is measured first and taken off.
//
// Reports lines/s (until the file holds every line), CPU µs per line of the
// producers (net of building the texts) and of the whole process (writer,
// view and mirror included), write calls and voluntary context switches per
// 1,000 lines.
//
// Each figure is the median of several rounds (5 unless told).
//
//   log_bench [threads] [lines per thread] [view 1|0] [rate lines/s] [rounds]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Application.h"
#include "platform/Forms.h"
#include "shared/Kv_LogThread.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuUs(const rusage& u) {
  return u.ru_utime.tv_sec * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_sec * 1e6 +
         u.ru_stime.tv_usec;
}

double ThreadCpuUs() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return CpuUs(u);
}

// Write calls of the whole process so far (syscw of /proc/self/io).
long WriteCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value)
    if (key == "syscw:") return value;
  return -1;
}

// What a relay handler logs: a label, the sender and a summary; the counter
// makes lines differ a little in length, as they do.
std::string LineText(int thread, int i) {
  std::string text = "\xB8\xDE\xBD\xC3\xC1\xF6 \xBC\xF6\xBD\xC5 - Send ID : bench";
  text += std::to_string(thread);
  text += ",  Recv ID : nobody";
  text += std::to_string(i);
  return text;
}

struct Figures {
  double Seconds = 0;
  double ProcessUs = 0;   // CPU of the whole process
  double ProducerUs = 0;  // CPU of the producer threads
  long Writes = 0;
  long Switches = 0;
};

// Bytes of LineText(thread, i).
size_t LineLength(int thread, int i) {
  auto digits = [](int v) { return std::to_string(v).size(); };
  return 48 + digits(thread) + digits(i);
}

// Runs the producers (logging to writer, or only building the texts when
// writer is null) until they have ended and done() holds; the main thread
// meanwhile carries out the view's work as the message loop does.
Figures Produce(int threads, int perThread, double rate, TLogThread* writer,
                const std::function<bool()>& done) {
  Figures f;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const long writesBefore = WriteCalls();
  const auto start = Clock::now();

  std::atomic<double> producerUs{0};
  std::atomic<int> ended{0};
  std::atomic<bool> finished{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t)
    producers.emplace_back([&, t] {
      const double cpu = ThreadCpuUs();
      // Line i of this thread is due at start + phase + i / (rate / threads).
      const auto phase = std::chrono::microseconds(1000 * t / threads);
      const double perUs = rate > 0 ? rate / threads / 1e6 : 0;
      size_t sink = 0;
      for (int i = 0; i < perThread; ++i) {
        if (perUs > 0) {
          const auto due =
              start + phase + std::chrono::microseconds(static_cast<int64_t>(i / perUs));
          if (due > Clock::now())  // a burst a millisecond at most
            std::this_thread::sleep_until(
                std::max(due, Clock::now() + std::chrono::milliseconds(1)));
        }
        std::string text = LineText(t, i);
        if (writer)
          writer->AddLog(text);
        else
          sink += text.size();
      }
      if (sink == 1) std::puts("");
      producerUs.fetch_add(ThreadCpuUs() - cpu);
      ++ended;
    });
  // Watches for the end; bounded by two minutes.
  std::thread watch([&] {
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    while (Clock::now() < deadline && !(done() && ended.load() == threads))
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    finished.store(true);
    plat::Application.Wake();
  });
  plat::Application.ProcessMessagesUntil([&] { return finished.load(); }, 130000);
  f.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (std::thread& p : producers) p.join();
  watch.join();
  // Let the view and its mirror finish what the writer handed them.
  for (int i = 0; i < 20; ++i) {
    plat::Application.ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  f.ProcessUs = CpuUs(after) - CpuUs(before);
  f.ProducerUs = producerUs.load();
  f.Writes = WriteCalls() - writesBefore;
  f.Switches = after.ru_nvcsw - before.ru_nvcsw;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const int perThread = argc > 2 ? std::atoi(argv[2]) : 100000;
  const bool view = argc > 3 ? std::atoi(argv[3]) != 0 : true;
  const double rate = argc > 4 ? std::atof(argv[4]) : 0;
  const int repeats = argc > 5 ? std::atoi(argv[5]) : 5;
  if (threads <= 0 || perThread <= 0 || rate < 0 || repeats <= 0) {
    std::fprintf(stderr,
                 "usage: log_bench [threads] [lines per thread] [view 1|0] [rate lines/s] "
                 "[rounds]\n");
    return 2;
  }

  // The mirror writes to standard output: /dev/null, as the relay benchmark
  // runs the server, or the file LOG_BENCH_MIRROR names; the report goes to
  // the original output.
  const int report = ::dup(STDOUT_FILENO);
  const char* mirrorFile = std::getenv("LOG_BENCH_MIRROR");
  const int out = mirrorFile ? ::open(mirrorFile, O_WRONLY | O_CREAT | O_TRUNC, 0600)
                             : ::open("/dev/null", O_WRONLY);
  if (out < 0) return 2;
  ::dup2(out, STDOUT_FILENO);
  ::close(out);

  char folder[] = "/tmp/log_bench.XXXXXX";
  if (!::mkdtemp(folder)) return 1;

  plat::Application.Initialize();
  plat::TMemo memo;
  TLogThread writer(true);
  writer.FFileNo = 3;
  writer.FFilePrefix = "BENCH";
  writer.FInterval = 500;
  writer.FLogDir = std::string(folder) + "/Log/System";
  writer.FMemo = view ? &memo : nullptr;
  writer.FStampLines = true;
  writer.FEscapeControls = true;
  writer.OpenLogFile();
  const std::string file = writer.FileName();
  writer.Start();

  if (LineText(7, 12345).size() != LineLength(7, 12345)) return 1;
  uint64_t perRound = 0;
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < perThread; ++i) perRound += 24 + LineLength(t, i) + 2;
  auto fileSize = [&] {
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  };

  // Each round: the same producers without logging (what is not the log's),
  // then with it. The median round is reported.
  const double lines = static_cast<double>(threads) * perThread;
  struct Round {
    double LinesPerSecond, ProducerUs, ProcessUs, Writes, Switches;
  };
  std::vector<Round> rounds;
  bool complete = true;
  for (int r = 0; r < repeats && complete; ++r) {
    Figures control = Produce(threads, perThread, rate, nullptr, [&] {
      fileSize();  // watched as in the run
      return true;
    });
    const uint64_t expected = perRound * static_cast<uint64_t>(r + 1);
    Figures run =
        Produce(threads, perThread, rate, &writer, [&] { return fileSize() >= expected; });
    complete = fileSize() == expected;
    rounds.push_back(Round{lines / run.Seconds, (run.ProducerUs - control.ProducerUs) / lines,
                           (run.ProcessUs - control.ProcessUs) / lines,
                           1000.0 * static_cast<double>(run.Writes - control.Writes) / lines,
                           1000.0 * static_cast<double>(run.Switches - control.Switches) / lines});
  }

  writer.Terminate();
  writer.WaitFor();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);

  std::sort(rounds.begin(), rounds.end(),
            [](const Round& a, const Round& b) { return a.ProcessUs < b.ProcessUs; });
  const Round& m = rounds[rounds.size() / 2];
  char shape[64];
  if (rate > 0)
    std::snprintf(shape, sizeof shape, "%.0f lines/s asked", rate);
  else
    std::snprintf(shape, sizeof shape, "as fast as they go");
  dprintf(report,
          "%d threads x %d lines, view %s, %s; median of %zu: %.0f lines/s; CPU per line: "
          "%.3f us producer, %.3f us whole process (rounds %.3f..%.3f); per 1000 lines: %.1f "
          "write calls, %.1f voluntary switches%s\n",
          threads, perThread, view ? "on" : "off", shape, rounds.size(), m.LinesPerSecond,
          m.ProducerUs, m.ProcessUs, rounds.front().ProcessUs, rounds.back().ProcessUs, m.Writes,
          m.Switches, complete ? "" : " (file incomplete)");
  return complete ? 0 : 1;
}
