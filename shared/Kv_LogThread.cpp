#include "Kv_LogThread.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

#include "platform/Application.h"
#include "platform/DateTime.h"

namespace {

// What the view is to do, in order: a clear, or lines to append.
struct ViewOp {
  bool Clear = false;
  std::vector<std::string> Lines;
};

void AppendTo(std::vector<ViewOp>& ops, std::string line) {
  if (ops.empty() || ops.back().Clear) ops.push_back(ViewOp{});
  ops.back().Lines.push_back(std::move(line));
}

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
  plat::DateTimeParts p = plat::DecodeLocalMs(now);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d:%03d ", p.Year, p.Month, p.Day,
                p.Hour, p.Minute, p.Second, p.MSec);
  return buf;
}

void TLogThread::EscapeControls(std::string& text) {
  auto isControl = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
  if (std::none_of(text.begin(), text.end(), isControl)) return;
  std::string out;
  out.reserve(text.size() + 8);
  for (unsigned char c : text) {
    if (!isControl(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: {
        static const char kHex[] = "0123456789ABCDEF";
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  }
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

void TLogThread::AddLog(const std::string& text) { FQueue.Add(text); }

void TLogThread::Run() {
  if (!FQueue.WaitForItem(FInterval, [this] { return Terminated(); })) return;
  try {
    WriteBatch();
  } catch (...) {
    // Any failure ends the writer for good; it has no log to report to.
    Terminate();
  }
}

void TLogThread::WriteBatch() {
  // Take what is queued now in one go; lines that arrive meanwhile wait for
  // the next pass. Lines are written in queue order either way.
  std::deque<std::string> batch;
  FQueue.Locked([&](std::deque<std::string>& q) { batch.swap(q); });

  std::vector<ViewOp> ops;
  struct PostOps {  // hands the view its work even when a write fails
    plat::TMemo* Memo;
    std::vector<ViewOp>& Ops;
    ~PostOps() {
      if (!Memo || Ops.empty()) return;
      auto work = std::make_shared<std::vector<ViewOp>>(std::move(Ops));
      plat::TMemo* memo = Memo;
      plat::Application.Post([memo, work] {
        for (const ViewOp& op : *work) {
          if (op.Clear)
            memo->Clear();
          else
            memo->AddLines(op.Lines);
        }
      });
    }
  } post{FMemo, ops};

  while (!batch.empty()) {
    if (Terminated()) return;  // lines still queued are not written
    std::string text = std::move(batch.front());
    batch.pop_front();
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    if (FEscapeControls) EscapeControls(text);

    if (FMemo && FViewLines > 200) {
      ops.push_back(ViewOp{true, {}});
      FViewLines = 0;
    }
    plat::LocalMs now = plat::TheClock().NowLocalMs();
    std::string stamp = Stamp(now);
    if (stamp.compare(8, 2, FCurDate, 6, 2) != 0) {
      // The day of the month changed: a new file (and month folder).
      FLogFile.Flush();
      FLogFile.Close();
      if (FMemo) {
        ops.push_back(ViewOp{true, {}});
        FViewLines = 0;
      }
      OpenLogFile();
    }
    if (FMemo) {
      AppendTo(ops, stamp + text);
      ++FViewLines;
    }
    FLogFile.WriteLine(FStampLines ? stamp + text : text);
  }
  if (FQueue.Count() == 0) FLogFile.Flush();
}

void TLogThread::DoDestroy() {
  try {
    if (FLogFile.IsOpen()) {
      FLogFile.Flush();
      FLogFile.Close();
    }
  } catch (...) {
    // A failing flush or close at the end is not reported.
  }
  FQueue.Clear();
}
