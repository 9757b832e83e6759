// The terminal mirror of the log views: their lines, converted to UTF-8, on
// an output of the process (standard output), written by a thread of its own.
//
// Whoever hands lines over never waits for the output: when it is not read
// fast enough (a pipe that nobody reads, a paused terminal) the lines beyond
// a bounded backlog are dropped and counted, and the count is written in
// their place once lines get through again. The log files lose nothing; only
// this view does. A reader that has gone for good drops every later line.
// An output that is /dev/null is not written at all.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TextLines.h"

namespace plat {

class TTerminalMirror {
 public:
  // The bytes of lines (as handed over) that may wait for the output,
  // including those being written: far more than a person reads, little
  // memory.
  static constexpr size_t kBacklogBytes = 1u << 20;
  // At the end, how long what still waits may take to go out.
  static constexpr int kEndWaitMs = 1000;

  // Writes to fd (not owned, kept open by the owner while the mirror lives).
  explicit TTerminalMirror(int fd, size_t backlogBytes = kBacklogBytes);
  // Writes what waits as far as the output takes it within kEndWaitMs, then
  // ends the thread.
  ~TTerminalMirror();
  TTerminalMirror(const TTerminalMirror&) = delete;
  TTerminalMirror& operator=(const TTerminalMirror&) = delete;

  // Hands over lines in CP949, without their line ends. Any thread; takes a
  // short lock and never waits for the output.
  void Add(const std::vector<std::string>& lines);
  void Add(const TTextLines& lines);
  // The same for lines each ended by CR LF in one text (a log file's bytes).
  void AddCrLfLines(std::string_view text);

 private:
  void AddLine(std::string_view line);  // FLock held
  void Run();
  // Writes all of text; false when the output has gone or, at the end, does
  // not take it in time.
  bool WriteAll(const std::string& text);

  const int FFd;
  const size_t FBacklogLimit;
  // Set before the thread starts. Output to /dev/null: nobody can see it,
  // so lines are not even converted. Output to a regular file: never short
  // of room, so each batch goes out in one write.
  bool FDiscard = false;
  bool FWholeWrites = false;
  int FStopFd = -1;  // readable once the mirror is to end
  std::mutex FLock;
  std::condition_variable FArrived;
  std::string FPending;        // FLock: lines and drop notices to write, each ended by '\n'
  size_t FPendingBytes = 0;    // FLock: bytes of the lines in FPending, as handed over
  size_t FBacklog = 0;         // FLock: bytes queued or being written
  uint64_t FDropped = 0;       // FLock: dropped since the last line let in
  bool FStopping = false;      // FLock
  bool FGone = false;          // FLock: the output failed for good
  int64_t FEndBy = 0;          // writer thread: steady ms by which to give up
  std::thread FThread;
};

// The mirror on standard output, made at first use; it ends with the program.
TTerminalMirror& StdoutMirror();

}  // namespace plat
