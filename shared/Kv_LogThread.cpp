#include "Kv_LogThread.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/Application.h"

namespace {

// How long the writer pauses after a batch so that more lines gather before
// the next one. Real time, whatever clock a test installs: it shapes only how
// lines are grouped into writes, never what is written.
constexpr std::chrono::milliseconds kGatherPause{1};

// What the view is to do, in order: a clear, or lines to append.
struct ViewOp {
  bool Clear = false;
  std::vector<std::string> Lines;
};

void AppendTo(std::vector<ViewOp>& ops, std::string line) {
  if (ops.empty() || ops.back().Clear) ops.push_back(ViewOp{});
  ops.back().Lines.push_back(std::move(line));
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

void AppendEscaped(std::string& out, std::string_view text) {
  size_t plain = 0;  // start of the run not yet appended
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!IsControl(c)) continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: {
        static const char kHex[] = "0123456789ABCDEF";
        const char hex[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
        out.append(hex, 4);
      }
    }
  }
  out.append(text, plain, text.size() - plain);
}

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
  bool any = false;
  for (char c : text) any = any || IsControl(static_cast<unsigned char>(c));
  if (!any) return;
  std::string out;
  out.reserve(text.size() + 8);
  AppendEscaped(out, text);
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

void TLogThread::AddLog(std::string text) {
  std::lock_guard<std::mutex> g(FQueueLock);
  FQueue.push_back(std::move(text));
  if (FIdle) {
    FIdle = false;  // one wake-up is enough
    FArrived.notify_one();
  }
}

void TLogThread::WakeForTerminate() {
  std::lock_guard<std::mutex> g(FQueueLock);
  FArrived.notify_all();
}

void TLogThread::Run() {
  {
    std::unique_lock<std::mutex> g(FQueueLock);
    if (FQueue.empty()) {
      FIdle = true;
      plat::TheClock().WaitFor(g, FArrived, FInterval,
                               [this] { return !FQueue.empty() || Terminated(); });
      FIdle = false;
      if (FQueue.empty()) return;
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
    {
      std::lock_guard<std::mutex> g(FQueueLock);
      FBatch.swap(FQueue);
    }
    if (FBatch.empty()) return;
    WriteBatch();
    std::unique_lock<std::mutex> g(FQueueLock);
    FArrived.wait_for(g, kGatherPause, [this] { return Terminated(); });
  }
}

void TLogThread::WriteBatch() {
  std::vector<ViewOp> ops;
  struct AfterBatch {  // hands the view its work even when a write fails
    TLogThread& W;
    std::vector<ViewOp>& Ops;
    ~AfterBatch() {
      W.FBatch.clear();
      if (!W.FMemo || Ops.empty()) return;
      auto work = std::make_shared<std::vector<ViewOp>>(std::move(Ops));
      plat::TMemo* memo = W.FMemo;
      plat::Application.Post([memo, work] {
        for (ViewOp& op : *work) {
          if (op.Clear)
            memo->Clear();
          else
            memo->AddLines(std::move(op.Lines));
        }
      });
    }
  } after{*this, ops};

  for (std::string& queued : FBatch) {
    if (Terminated()) break;  // lines still queued are not written
    std::string_view text = queued;
    if (const void* nul = std::memchr(text.data(), '\0', text.size()))
      text = text.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - text.data()));

    if (FMemo && FViewLines > 200) {
      ops.push_back(ViewOp{true, {}});
      FViewLines = 0;
    }
    const std::string_view stamp = CurrentStamp();
    if (stamp.compare(8, 2, std::string_view(FCurDate).substr(6, 2)) != 0) {
      // The day of the month changed: a new file (and month folder).
      FlushOut();
      FLogFile.Flush();
      FLogFile.Close();
      if (FMemo) {
        ops.push_back(ViewOp{true, {}});
        FViewLines = 0;
      }
      OpenLogFile();
    }
    if (FMemo) {
      // Built once: its bytes go to the file, the string to the view.
      std::string line;
      line.reserve(stamp.size() + text.size() + 8);
      line.append(stamp);
      if (FEscapeControls)
        AppendEscaped(line, text);
      else
        line.append(text);
      FOut.append(line, FStampLines ? 0 : stamp.size());
      AppendTo(ops, std::move(line));
      ++FViewLines;
    } else {
      if (FStampLines) FOut.append(stamp);
      if (FEscapeControls)
        AppendEscaped(FOut, text);
      else
        FOut.append(text);
    }
    FOut += "\r\n";
  }
  FlushOut();
}

void TLogThread::FlushOut() {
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
}
