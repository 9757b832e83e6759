// TLogThread: a queued log-file writer.
//
// Any thread queues lines with AddLog; the writer thread writes them, oldest
// first, to a file of its own that is begun anew at each start and each
// change of the day, in a folder per month under FLogDir. Lines may be
// stamped with the local time, and are mirrored to a log view when one is
// given (the view is touched on the main thread only).
//
// The writer takes everything queued at once, writes it to the file in a few
// large pieces and hands the view its lines with them; between two such batches
// it pauses about a millisecond so that a busy server's lines gather, and
// only a writer in its idle sleep is woken by AddLog.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/Forms.h"
#include "platform/IdThread.h"
#include "platform/TextLines.h"

class TLogThread : public plat::TIdThread {
 public:
  explicit TLogThread(bool CreateSuspended = true);
  ~TLogThread() override;

  // Builds the file name and creates (or empties) the file. Raises
  // plat::EInOutError. Owner, before Start; the writer at a day change.
  void OpenLogFile();
  // Queues one line (a copy of its bytes). Any thread, any time; holds the
  // queue's lock only for the append and never waits for the disk.
  void AddLog(std::string_view text);
  // Queues several lines at once, in order, under one taking of the lock:
  // they are taken over, not copied, and lines is left empty; with refill it
  // gets the room of a block of lines the writer is done with, if any. Never
  // waits. Any thread.
  void AddLogs(plat::TTextLines& lines, bool refill = true);
  // Waits while the queue holds more than its bound (kQueueLimitBytes),
  // until the writer takes a batch or ends: threads that log the most hand
  // their lines over, then wait here, holding nothing back. Any thread.
  void WaitForRoom();

  // The text the queue may hold before threads that may wait do: a few
  // hundred thousand lines, far more than a writer that keeps up ever has
  // queued.
  static constexpr size_t kQueueLimitBytes = 16u << 20;
  // The largest emptied block of lines kept for the next hand-overs: a busy
  // client's lines of a few reads.
  static constexpr size_t kMaxSpareBlockBytes = 128u << 10;

  // Set by the owner before Start; the writer's own afterwards.
  plat::TMemo* FMemo = nullptr;
  int32_t FFileNo = 0;
  std::string FFilePrefix;
  int32_t FInterval = 500;
  std::string FLogDir;
  bool FStampLines = true;
  // Shows control characters escaped (\r, \n, \t, \xHH: LogEscape of
  // shared/LogValue.h), so that a value a peer sent can never break a line in
  // two or forge one.
  bool FEscapeControls = false;

  // Writer thread (or the owner before Start).
  const std::string& FileName() const { return FFileName; }
  const std::string& CurDate() const { return FCurDate; }

  // Length of the stamp "YYYY-MM-DD HH:NN:SS:ZZZ ".
  static constexpr size_t kStampLength = 24;
  // The stamp of a local time.
  static std::string Stamp(plat::LocalMs now);
  // text with its control characters escaped (a copy only when it has any).
  static void EscapeControls(std::string& text);

 protected:
  void Run() override;
  void WakeForTerminate() override;
  void DoDestroy() override;

 private:
  void BuildFileName();
  // Gives block the room of an emptied block, if one is kept. FQueueLock held.
  void TakeSpare(plat::TTextLines& block);
  // Wakes a writer in its idle sleep. FQueueLock held.
  void WakeIfIdle();

  // Writes batches until a pause finds nothing queued.
  void WriteQueued();
  // Formats FBatch into FOut and the view's work, oldest first.
  void WriteBatch();
  // One line into FOut (and the view's work), stamped with the time read
  // now, or with the stamp of the line before.
  void FormatLine(std::string_view text, bool readClock);
  // Hands FOut to the file (and its lines to the view) and flushes it.
  void FlushOut();
  // The view is cleared at this point of the batch.
  void ClearView();
  // The batch's view lines so far to the mirror, and to the view's tail.
  void HandToView();
  // The stamp of now, formatted again only when the millisecond changed.
  std::string_view CurrentStamp();

  plat::TTextFile FLogFile;

  std::mutex FQueueLock;
  std::condition_variable FArrived;  // AddLog to a writer in its idle sleep; Terminate
  // Blocks of lines, oldest first, as they were handed over; the bytes of
  // their lines; emptied blocks whose room serves the next hand-overs.
  std::vector<plat::TTextLines> FQueue;   // FQueueLock
  size_t FQueuedBytes = 0;                // FQueueLock
  std::vector<plat::TTextLines> FSpares;  // FQueueLock
  std::condition_variable FRoom;     // the writer took a batch, or ends
  int FRoomWaiters = 0;              // FQueueLock
  bool FIdle = false;                // FQueueLock: the writer is in its idle sleep

  // The writer's own, their memory reused from batch to batch.
  std::vector<plat::TTextLines> FBatch;  // the blocks taken from the queue
  std::string FOut;                  // file bytes of the batch
  // The view's side of a batch: its lines when they are not the file's own
  // (an unstamped log), each ended by CR LF; where the lines after its last
  // clear begin in them; those lines so far; whether it was cleared.
  std::string FViewText;
  size_t FViewFrom = 0;
  plat::TTextLines FViewTail;
  bool FViewCleared = false;
  bool FStampValid = false;          // FStamp holds the stamp of FStampMs
  plat::LocalMs FStampMs = 0;
  char FStamp[40] = {};              // kStampLength bytes, more for years past 0..9999
  size_t FStampLength = 0;

  std::string FCurDate;
  std::string FFileName;
  size_t FViewLines = 0;  // lines the view shows, as this writer has filled it
};
