#include "Kv_LogThread.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/Application.h"
#include "platform/TerminalMirror.h"
#include "shared/LogValue.h"

namespace {

// How long the writer pauses after a batch so that more lines gather before
// the next one. Real time, whatever clock a test installs: it shapes only how
// lines are grouped into writes, never what is written.
constexpr std::chrono::milliseconds kGatherPause{1};

// Memory the output keeps between bursts.
constexpr size_t kKeptBytes = 1 << 20;

// Emptied blocks kept for the threads that hand lines over: as many as a busy
// server's client threads hand over between two batches (none larger than
// kMaxSpareBlockBytes).
constexpr size_t kMaxSpareBlocks = 128;

// A batch goes to the file in pieces of about this size, each written while
// its bytes are still in the processor's cache.
constexpr size_t kWritePiece = 256 << 10;

// The clock is read again after this many lines of a batch: they are written
// within microseconds of each other.
constexpr size_t kLinesPerClockRead = 16;

void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

void Put3(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 100);
  Put2(p + 1, v % 100);
}

// Writes the stamp of now to out (room for 40) and returns its length.
size_t FormatStamp(char* out, plat::LocalMs now) {
  const plat::DateTimeParts p = plat::DecodeLocalMs(now);
  if (p.Year < 0 || p.Year > 9999) {
    return static_cast<size_t>(std::snprintf(out, 40, "%04d-%02d-%02d %02d:%02d:%02d:%03d ",
                                             p.Year, p.Month, p.Day, p.Hour, p.Minute,
                                             p.Second, p.MSec));
  }
  Put2(out, p.Year / 100);
  Put2(out + 2, p.Year % 100);
  out[4] = '-';
  Put2(out + 5, p.Month);
  out[7] = '-';
  Put2(out + 8, p.Day);
  out[10] = ' ';
  Put2(out + 11, p.Hour);
  out[13] = ':';
  Put2(out + 14, p.Minute);
  out[16] = ':';
  Put2(out + 17, p.Second);
  out[19] = ':';
  Put3(out + 20, p.MSec);
  out[23] = ' ';
  return TLogThread::kStampLength;
}

int64_t SecondOf(plat::LocalMs ms) { return ms >= 0 ? ms / 1000 : -((999 - ms) / 1000); }

std::string Digits(int v, int width) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%0*d", width, v);
  return buf;
}

}  // namespace

TLogThread::TLogThread(bool CreateSuspended) {
  if (!CreateSuspended) Start();
}

TLogThread::~TLogThread() {
  Terminate();
  WaitFor();
  Destroy();
}

std::string TLogThread::Stamp(plat::LocalMs now) {
  char buf[40];
  return std::string(buf, FormatStamp(buf, now));
}

std::string_view TLogThread::CurrentStamp() {
  const plat::LocalMs now = plat::TheClock().NowLocalMs();
  if (FStampValid && now == FStampMs) return {FStamp, FStampLength};
  if (FStampValid && FStampLength == kStampLength && SecondOf(now) == SecondOf(FStampMs)) {
    Put3(FStamp + 20, static_cast<int>(now - SecondOf(now) * 1000));  // the same second
  } else {
    FStampLength = FormatStamp(FStamp, now);
  }
  FStampMs = now;
  FStampValid = true;
  return {FStamp, FStampLength};
}

void TLogThread::EscapeControls(std::string& text) {
  if (FirstLogControl(text) == text.size()) return;
  std::string out;
  out.reserve(text.size() + 8);
  AppendLogEscaped(out, text);
  text.swap(out);
}

void TLogThread::BuildFileName() {
  plat::DateTimeParts p = plat::DecodeLocalMs(plat::TheClock().NowLocalMs());
  std::string date = Digits(p.Year, 4) + Digits(p.Month, 2) + Digits(p.Day, 2);
  std::string time = Digits(p.Hour, 2) + Digits(p.Minute, 2) + Digits(p.Second, 2);
  FCurDate = date;
  // Folder failures show up as the failure to create the file.
  if (!plat::DirectoryExists(FLogDir)) plat::ForceDirectories(FLogDir);
  if (FLogDir.empty() || FLogDir.back() != '/') FLogDir += '/';
  std::string monthDir = FLogDir + date.substr(0, 6) + "/";
  if (!plat::DirectoryExists(monthDir)) plat::CreateDir(monthDir);
  FFileName = monthDir + FFilePrefix + "_" + std::to_string(FFileNo) + "_" + date + "_" + time +
              ".Log";
}

void TLogThread::OpenLogFile() {
  BuildFileName();
  FLogFile.Rewrite(FFileName);
}

void TLogThread::TakeSpare(plat::TTextLines& block) {
  if (FSpares.empty()) return;
  block.Swap(FSpares.back());
  FSpares.pop_back();
}

void TLogThread::WakeIfIdle() {
  if (!FIdle) return;
  FIdle = false;  // one wake-up is enough
  FArrived.notify_one();
}

void TLogThread::AddLog(std::string_view text) {
  std::lock_guard<std::mutex> g(FQueueLock);
  if (FQueue.empty()) {
    FQueue.emplace_back();
    TakeSpare(FQueue.back());
  }
  FQueue.back().Add(text);
  FQueuedBytes += text.size();
  WakeIfIdle();
}

void TLogThread::AddLogs(plat::TTextLines& lines, bool refill) {
  if (lines.Empty()) return;
  std::lock_guard<std::mutex> g(FQueueLock);
  FQueuedBytes += lines.Bytes();
  FQueue.emplace_back();
  FQueue.back().Swap(lines);
  if (refill) TakeSpare(lines);
  WakeIfIdle();
}

void TLogThread::WaitForRoom() {
  // A writer that falls behind holds back the threads that may wait (those
  // serving clients, which log the most) rather than letting its queue grow
  // without end; each batch it takes, and its end, lets them go on.
  std::unique_lock<std::mutex> g(FQueueLock);
  while (FQueuedBytes > kQueueLimitBytes && !Terminated()) {
    WakeIfIdle();
    ++FRoomWaiters;
    FRoom.wait_for(g, std::chrono::milliseconds(100));
    --FRoomWaiters;
  }
}

void TLogThread::WakeForTerminate() {
  std::lock_guard<std::mutex> g(FQueueLock);
  FArrived.notify_all();
  FRoom.notify_all();
}

void TLogThread::Run() {
  {
    std::unique_lock<std::mutex> g(FQueueLock);
    if (FQueue.empty()) {
      FIdle = true;
      plat::TheClock().WaitFor(g, FArrived, FInterval,
                               [this] { return !FQueue.empty() || Terminated(); });
      FIdle = false;
      if (FQueue.empty()) {
        // A quiet interval: the memory a burst grew goes back now, not
        // between its batches (which would take it anew, page by page).
        std::vector<plat::TTextLines> spares;
        spares.swap(FSpares);
        g.unlock();
        std::vector<plat::TTextLines>().swap(FBatch);
        if (FOut.capacity() > kKeptBytes) std::string().swap(FOut);
        return;
      }
    }
  }
  try {
    WriteQueued();
  } catch (...) {
    // Any failure ends the writer for good; it has no log to report to.
    Terminate();
  }
}

void TLogThread::WriteQueued() {
  for (;;) {
    if (Terminated()) return;  // lines still queued are not written
    std::vector<plat::TTextLines> dropped;  // freed outside the lock
    {
      std::lock_guard<std::mutex> g(FQueueLock);
      // The blocks of the last batch, emptied, serve the next hand-overs.
      for (plat::TTextLines& block : FBatch) {
        if (FSpares.size() < kMaxSpareBlocks && block.Capacity() <= kMaxSpareBlockBytes)
          FSpares.push_back(std::move(block));
        else
          dropped.push_back(std::move(block));
      }
      FBatch.clear();
      FBatch.swap(FQueue);
      FQueuedBytes = 0;
      if (FRoomWaiters > 0) FRoom.notify_all();
    }
    if (FBatch.empty()) return;
    WriteBatch();
    std::unique_lock<std::mutex> g(FQueueLock);
    FArrived.wait_for(g, kGatherPause, [this] { return Terminated(); });
  }
}

void TLogThread::WriteBatch() {
  struct AfterBatch {  // hands the view its work even when a write fails
    TLogThread& W;
    ~AfterBatch() {
      for (plat::TTextLines& block : W.FBatch) block.Clear();
      if (!W.FMemo || (!W.FViewCleared && W.FViewTail.Empty())) return;
      // The view's net change of the batch: whether it was cleared, and the
      // lines after its last clear (at most 201 of them).
      auto tail = std::make_shared<plat::TTextLines>();
      tail->Swap(W.FViewTail);
      plat::TMemo* memo = W.FMemo;
      const bool cleared = W.FViewCleared;
      W.FViewCleared = false;
      plat::Application.Post([memo, tail, cleared] {
        if (cleared) memo->Clear();
        memo->AddMirrored(*tail);
      });
    }
  } after{*this};

  size_t lines = 0;
  for (const plat::TTextLines& block : FBatch) {
    for (size_t i = 0; i < block.Count(); ++i) {
      if (Terminated()) {  // lines still queued are not written
        FlushOut();
        return;
      }
      FormatLine(block[i], lines++ % kLinesPerClockRead == 0);
    }
  }
  FlushOut();
}

void TLogThread::FormatLine(std::string_view text, bool readClock) {
  if (const void* nul = std::memchr(text.data(), '\0', text.size()))
    text = text.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - text.data()));

  if (FMemo && FViewLines > 200) ClearView();
  const std::string_view stamp = readClock ? CurrentStamp() : std::string_view(FStamp, FStampLength);
  if (FOut.size() >= kWritePiece) FlushOut();
  if (stamp.compare(8, 2, std::string_view(FCurDate).substr(6, 2)) != 0) {
    // The day of the month changed: a new file (and month folder).
    FlushOut();
    FLogFile.Flush();
    FLogFile.Close();
    if (FMemo) ClearView();
    OpenLogFile();
  }
  // Built once, in the file's bytes; the view is always stamped, and for a
  // stamped log its lines are the file's own.
  const size_t start = FOut.size();
  if (FStampLines || FMemo) FOut.append(stamp);
  if (FEscapeControls)
    AppendLogEscaped(FOut, text);
  else
    FOut.append(text);
  if (FMemo) {
    ++FViewLines;
    if (!FStampLines) {
      FViewText.append(std::string_view(FOut).substr(start)).append("\r\n");
      FOut.erase(start, stamp.size());
    }
  }
  FOut += "\r\n";
}

void TLogThread::ClearView() {
  FViewCleared = true;
  FViewTail.Clear();
  FViewFrom = (FStampLines ? FOut : FViewText).size();
  FViewLines = 0;
}

void TLogThread::HandToView() {
  // Every line to the terminal mirror from here, so the main thread only
  // keeps the view; the lines after the view's last clear to the view.
  const std::string_view text(FStampLines ? FOut : FViewText);
  plat::StdoutMirror().AddCrLfLines(text);
  for (size_t at = FViewFrom; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    FViewTail.Add(text.substr(at, end - at));
    at = end + 2;
  }
  FViewFrom = 0;
  FViewText.clear();
}

void TLogThread::FlushOut() {
  if (FMemo) HandToView();
  if (FOut.empty()) return;
  struct Emptied {  // written or failed, these bytes are done with
    std::string& Out;
    ~Emptied() { Out.clear(); }
  } emptied{FOut};
  FLogFile.Write(FOut);
  FLogFile.Flush();
}

void TLogThread::DoDestroy() {
  try {
    if (FLogFile.IsOpen()) {
      FlushOut();
      FLogFile.Flush();
      FLogFile.Close();
    }
  } catch (...) {
    // A failing flush or close at the end is not reported.
  }
  std::lock_guard<std::mutex> g(FQueueLock);
  FQueue.clear();
  FSpares.clear();
}
