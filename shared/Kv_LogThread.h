// TLogThread: a queued log-file writer.
//
// Any thread queues lines with AddLog; the writer thread writes them, oldest
// first, to a file of its own that is begun anew at each start and each
// change of the day, in a folder per month under FLogDir. Lines may be
// stamped with the local time, and are mirrored to a log view when one is
// given (the view is touched on the main thread only).
#pragma once

#include <cstdint>
#include <string>

#include "platform/Files.h"
#include "platform/Forms.h"
#include "platform/IdThread.h"
#include "platform/ThreadList.h"

class TLogThread : public plat::TIdThread {
 public:
  explicit TLogThread(bool CreateSuspended = true);
  ~TLogThread() override;

  // Builds the file name and creates (or empties) the file. Raises
  // plat::EInOutError. Owner, before Start; the writer at a day change.
  void OpenLogFile();
  // Queues one line. Any thread, any time; never waits for the disk.
  void AddLog(const std::string& text);

  // Set by the owner before Start; the writer's own afterwards.
  plat::TMemo* FMemo = nullptr;
  int32_t FFileNo = 0;
  std::string FFilePrefix;
  int32_t FInterval = 500;
  std::string FLogDir;
  bool FStampLines = true;
  // Shows control characters escaped (\r, \n, \t, \xHH), so that a value a
  // peer sent can never break a line in two or forge one.
  bool FEscapeControls = false;

  // Writer thread (or the owner before Start).
  const std::string& FileName() const { return FFileName; }
  const std::string& CurDate() const { return FCurDate; }

  // The stamp "YYYY-MM-DD HH:NN:SS:ZZZ " of a local time.
  static std::string Stamp(plat::LocalMs now);
  // text with its control characters escaped (a copy only when it has any).
  static void EscapeControls(std::string& text);

 protected:
  void Run() override;
  void WakeForTerminate() override { FQueue.Wake(); }
  void DoDestroy() override;

 private:
  void BuildFileName();
  void WriteBatch();

  plat::TTextFile FLogFile;
  plat::TThreadList<std::string> FQueue;
  std::string FCurDate;
  std::string FFileName;
  size_t FViewLines = 0;  // lines the view shows, as this writer has filled it
};
