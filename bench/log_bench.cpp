// Cost of a system-log line: producer threads queue lines to a real
// TLogThread set up as the server's system log (stamped, control characters
// escaped, mirrored to a log view whose work the main thread carries out);
// the file goes to a temp folder and the view's terminal mirror to /dev/null.
// Reports lines/s (until the file holds every line), CPU µs per line for the
// producers (net of building the texts) and for the whole process, write
// calls and voluntary context switches per 1,000 lines.
//
//   log_bench [threads] [lines per thread] [view 1|0]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Application.h"
#include "platform/Forms.h"
#include "shared/Kv_LogThread.h"

namespace {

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

// Producer CPU per line of building the texts alone, to take off.
double BuildCostUs(int lines) {
  const double start = ThreadCpuUs();
  size_t sink = 0;
  for (int i = 0; i < lines; ++i) {
    std::string text = LineText(0, i);
    sink += text.size();
  }
  const double us = ThreadCpuUs() - start;
  if (sink == 0) std::puts("");
  return us / lines;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const int perThread = argc > 2 ? std::atoi(argv[2]) : 100000;
  const bool view = argc > 3 ? std::atoi(argv[3]) != 0 : true;
  if (threads <= 0 || perThread <= 0) {
    std::fprintf(stderr, "usage: log_bench [threads] [lines per thread] [view 1|0]\n");
    return 2;
  }

  // The mirror writes to standard output: /dev/null, as the relay benchmark
  // runs the server; the report goes to the original output.
  const int report = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);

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

  uint64_t expected = 0;
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < perThread; ++i) expected += 24 + LineText(t, i).size() + 2;
  const double buildUs = BuildCostUs(perThread);

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const long writesBefore = WriteCalls();
  const auto start = std::chrono::steady_clock::now();

  std::atomic<double> producerUs{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t)
    producers.emplace_back([&, t] {
      const double cpu = ThreadCpuUs();
      for (int i = 0; i < perThread; ++i) writer.AddLog(LineText(t, i));
      producerUs.fetch_add(ThreadCpuUs() - cpu);
    });
  // Watches the file until it holds every line; bounded by a minute.
  std::thread watch([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    struct stat st{};
    while (std::chrono::steady_clock::now() < deadline) {
      if (::stat(file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= expected) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    done.store(true);
    plat::Application.Wake();
  });
  // The main thread carries out the view's work as the message loop does.
  plat::Application.ProcessMessagesUntil([&] { return done.load(); }, 70000);
  const auto end = std::chrono::steady_clock::now();
  for (std::thread& p : producers) p.join();
  watch.join();
  // Let the view and its mirror finish what the writer handed them.
  for (int i = 0; i < 20; ++i) {
    plat::Application.ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const long writes = WriteCalls() - writesBefore;
  struct stat st{};
  ::stat(file.c_str(), &st);
  const bool complete = static_cast<uint64_t>(st.st_size) == expected;

  writer.Terminate();
  writer.WaitFor();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);

  const double lines = static_cast<double>(threads) * perThread;
  const double seconds = std::chrono::duration<double>(end - start).count();
  const double totalUs = CpuUs(after) - CpuUs(before);
  const double netProducerUs = producerUs.load() / lines - buildUs;
  dprintf(report,
          "%d threads x %d lines, view %s: %.0f lines/s; CPU per line: %.3f us producer "
          "(net of %.3f us building the text), %.3f us whole process; per 1000 lines: "
          "%.1f write calls, %.1f voluntary switches%s\n",
          threads, perThread, view ? "on" : "off", lines / seconds, netProducerUs, buildUs,
          totalUs / lines - buildUs, 1000.0 * writes / lines,
          1000.0 * (after.ru_nvcsw - before.ru_nvcsw) / lines,
          complete ? "" : " (file incomplete)");
  return complete ? 0 : 1;
}
