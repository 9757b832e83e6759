// The log path under volume: a burst written whole with the view's 201-line
// rule kept inside one batch, a line reaching the file while others keep
// coming, stamps exact to the millisecond as the writer reuses them, control
// characters escaped wherever they stand, a failing write that ends the
// writer, and the terminal mirror taking many lines as one text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/Forms.h"
#include "platform/TerminalMirror.h"
#include "platform/Text.h"
#include "platform/TextLines.h"
#include "shared/Kv_LogThread.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WaitUntil;

namespace {

std::vector<std::string> SplitLines(const std::string& content, const std::string& end) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at; (at = content.find(end, start)) != std::string::npos; start = at + end.size())
    lines.push_back(content.substr(start, at - start));
  EXPECT_EQ(start, content.size()) << "content does not end with a line end";
  return lines;
}

// The stamp as printf makes it from the decoded time.
std::string ReferenceStamp(plat::LocalMs ms) {
  const plat::DateTimeParts p = plat::DecodeLocalMs(ms);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d:%03d ", p.Year, p.Month, p.Day,
                p.Hour, p.Minute, p.Second, p.MSec);
  return buf;
}

// Control characters escaped one byte at a time.
std::string ReferenceEscape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

plat::LocalMs At(int y, int m, int d, int h, int n, int s, int ms) {
  return plat::EncodeLocalMs(y, m, d, h, n, s, ms);
}

class LogBatches : public ::testing::Test {
 protected:
  void SetUp() override { plat::Application.Initialize(); }
  void TearDown() override {
    writer.reset();
    plat::Application.ProcessMessages();
    plat::Application.Initialize();
  }

  // A system-log writer as the server sets one up, its file opened.
  std::unique_ptr<TLogThread> NewWriter(plat::TMemo* logView) {
    auto w = std::make_unique<TLogThread>(true);
    w->FFileNo = 3;
    w->FFilePrefix = "SVR001";
    w->FLogDir = tmp.Path() + "Log/System";
    w->FMemo = logView;
    w->FStampLines = true;
    w->FEscapeControls = true;
    w->OnTerminate = [this](plat::TIdThread&) { ++ended; };
    w->OpenLogFile();
    return w;
  }
  bool FileHas(const std::string& line) {
    return ReadFile(writer->FileName()).find(line + "\r\n") != std::string::npos;
  }
  void LogAndWait(const std::string& text) {
    writer->AddLog(text);
    ASSERT_TRUE(WaitUntil([&] { return FileHas(text); })) << text;
  }
  bool ViewShows(size_t count) {
    return WaitUntil([&] {
      plat::Application.ProcessMessages();
      return view.Count() == count;
    });
  }

  TempDir tmp;
  std::unique_ptr<plat::ScopedManualClock> clock;  // outlives the writer
  plat::TMemo view;
  std::atomic<int> ended{0};
  std::unique_ptr<TLogThread> writer;
};

TEST(LogStamp, IsThePrintedDecodedTime) {
  std::vector<plat::LocalMs> times = {
      0, -1, 999, 1000, -86400000, At(1, 1, 1, 0, 0, 0, 0), At(9999, 12, 31, 23, 59, 59, 999),
      At(2026, 2, 28, 23, 59, 59, 999), At(2028, 2, 29, 12, 0, 0, 5),
      // Outside four-digit years the stamp is as long as printf makes it.
      At(10000, 1, 1, 0, 0, 0, 0), At(0, 6, 15, 1, 2, 3, 4)};
  uint64_t seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    times.push_back(At(1, 1, 1, 0, 0, 0, 0) +
                    static_cast<plat::LocalMs>((seed >> 11) % 315537897600000ull));
  }
  for (plat::LocalMs t : times) ASSERT_EQ(TLogThread::Stamp(t), ReferenceStamp(t)) << t;
}

// The writer formats a stamp again only when the millisecond moved; each
// line still carries the millisecond it was written in, also when the clock
// goes back within a second or jumps across minutes and hours.
TEST_F(LogBatches, EveryLineCarriesTheMillisecondItWasWrittenIn) {
  const std::vector<plat::LocalMs> times = {
      At(2026, 3, 4, 5, 6, 7, 8),     At(2026, 3, 4, 5, 6, 7, 8),     At(2026, 3, 4, 5, 6, 7, 9),
      At(2026, 3, 4, 5, 6, 7, 999),   At(2026, 3, 4, 5, 6, 8, 0),     At(2026, 3, 4, 5, 6, 8, 500),
      At(2026, 3, 4, 5, 6, 7, 100),   At(2026, 3, 4, 5, 6, 59, 999),  At(2026, 3, 4, 5, 7, 0, 0),
      At(2026, 3, 4, 5, 59, 59, 999), At(2026, 3, 4, 6, 0, 0, 0),     At(2026, 3, 4, 23, 59, 59, 999)};
  clock = std::make_unique<plat::ScopedManualClock>(times.front());
  writer = NewWriter(&view);
  writer->Start();
  std::vector<std::string> expected;
  for (size_t i = 0; i < times.size(); ++i) {
    (*clock)->Set(times[i]);
    LogAndWait("line " + std::to_string(i));
    expected.push_back(ReferenceStamp(times[i]) + "line " + std::to_string(i));
  }
  EXPECT_EQ(SplitLines(ReadFile(writer->FileName()), "\r\n"), expected);
  ASSERT_TRUE(ViewShows(times.size()));
  EXPECT_EQ(view.Lines(), expected);
}

TEST(LogEscape, EveryByteAtEveryPlace) {
  for (size_t length = 1; length <= 20; ++length)
    for (size_t at = 0; at < length; ++at)
      for (int byte = 0; byte < 256; ++byte) {
        std::string text(length, 'a');
        text[at] = static_cast<char>(byte);
        if (at + 1 < length) text[length - 1] = '\x7F';  // a second one further on
        std::string escaped = text;
        TLogThread::EscapeControls(escaped);
        ASSERT_EQ(escaped, ReferenceEscape(text)) << "length " << length << " at " << at
                                                 << " byte " << byte;
      }
}

// Every byte but NUL in one line: the file and the view show it escaped, on
// one line; the NUL cuts what follows.
TEST_F(LogBatches, AllBytesOfALineAreWrittenEscaped) {
  std::string text;
  for (int byte = 1; byte < 256; ++byte) text.push_back(static_cast<char>(byte));
  writer = NewWriter(&view);
  writer->Start();
  writer->AddLog(text + std::string(1, '\0') + "cut");
  writer->AddLog("next");
  ASSERT_TRUE(WaitUntil([&] { return FileHas("next"); }));
  const std::vector<std::string> lines = SplitLines(ReadFile(writer->FileName()), "\r\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(TLogThread::kStampLength), ReferenceEscape(text));
  ASSERT_TRUE(ViewShows(2));
  EXPECT_EQ(view.Lines()[0], lines[0]);
}

// Lines queued in one burst come out whole and in order; the view's clears
// fall inside the batch exactly where the 201-line rule puts them.
TEST_F(LogBatches, ABurstIsWrittenWholeAndTheViewKeepsItsRule) {
  clock = std::make_unique<plat::ScopedManualClock>(At(2026, 5, 6, 7, 8, 9, 10));
  writer = NewWriter(&view);
  constexpr int kLines = 500;
  for (int i = 1; i <= kLines; ++i) writer->AddLog("line " + std::to_string(i));
  writer->Start();
  ASSERT_TRUE(WaitUntil([&] { return FileHas("line 500"); }));

  const std::string stamp = "2026-05-06 07:08:09:010 ";
  const std::vector<std::string> lines = SplitLines(ReadFile(writer->FileName()), "\r\n");
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  for (int i = 1; i <= kLines; ++i) ASSERT_EQ(lines[i - 1], stamp + "line " + std::to_string(i));
  // 1..201, cleared before 202; 202..402, cleared before 403; 403..500.
  ASSERT_TRUE(ViewShows(98));
  EXPECT_EQ(view.Lines().front(), stamp + "line 403");
  EXPECT_EQ(view.Lines().back(), stamp + "line 500");
}

// A busy log is no reason to keep a line from the disk: while another
// thread keeps logging, a line is in the file within a short time.
TEST_F(LogBatches, ALineReachesTheFileWhileOthersKeepComing) {
  writer = NewWriter(nullptr);
  writer->Start();
  std::atomic<bool> stop{false};
  std::atomic<bool> flooding{false};
  std::thread flood([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int burst = 0; !stop && std::chrono::steady_clock::now() < until; ++burst) {
      for (int i = 0; i < 20; ++i) writer->AddLog("flood " + std::to_string(burst));
      flooding = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    flooding = false;
  });
  ASSERT_TRUE(WaitUntil([&] { return flooding.load(); }));
  writer->AddLog("marker");
  const auto start = std::chrono::steady_clock::now();
  const bool written = WaitUntil([&] { return FileHas("marker"); }, std::chrono::seconds(4));
  const auto took = std::chrono::steady_clock::now() - start;
  const bool stillFlooding = flooding.load();
  stop = true;
  flood.join();
  ASSERT_TRUE(written);
  EXPECT_TRUE(stillFlooding);  // else the test proved nothing
  EXPECT_LT(took, std::chrono::seconds(1));
}

// A write that fails (the file is /dev/full) ends the writer; its owner is
// told, and later lines are not written.
TEST_F(LogBatches, AFailingWriteEndsTheWriter) {
  clock = std::make_unique<plat::ScopedManualClock>(At(2026, 4, 5, 6, 7, 8, 9));
  ASSERT_TRUE(plat::ForceDirectories(tmp.Path() + "Log/System/202604"));
  const std::string file = tmp.Path() + "Log/System/202604/SVR001_3_20260405_060708.Log";
  ASSERT_EQ(::symlink("/dev/full", file.c_str()), 0);
  writer = NewWriter(nullptr);
  ASSERT_EQ(writer->FileName(), file);
  writer->Start();
  writer->AddLog("cannot be written");
  ASSERT_TRUE(WaitUntil([&] { return ended.load() == 1; }));
  writer->AddLog("after the end");
  writer.reset();
  EXPECT_EQ(ended.load(), 1);
}

// Lines handed over as one text go out in UTF-8, in order, and a regular
// file as output takes them all.
TEST(TerminalMirrorLines, OneTextOfManyLinesGoesOutWhole) {
  TempDir tmp;
  const std::string path = tmp.Path() + "mirror.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  plat::TTextLines lines;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string line = "o Work : " + std::to_string(i) + " " + std::string(40, 'x');
    lines.Add(i % 2 ? line : plat::Cp949("메시지 ") + line);
    expected += (i % 2 ? line : "메시지 " + line) + "\n";
  }
  {
    plat::TTerminalMirror mirror(fd, 1 << 20);
    mirror.Add(lines);
    mirror.Add(std::vector<std::string>{"last"});
  }  // writes what waits before it ends
  ::close(fd);
  EXPECT_EQ(ReadFile(path), expected + "last\n");
}

// The memo keeps what it shows as one text: lines, clears and copies.
TEST(Memo, LinesClearsAndCopies) {
  plat::TMemo memo;
  plat::TTextLines lines;
  lines.Add("one");
  lines.Add("");
  lines.Add(std::string("t\0o", 3));
  memo.AddLines(lines);
  memo.Add("four");
  EXPECT_EQ(memo.Count(), 4u);
  EXPECT_EQ(memo.Lines(), (std::vector<std::string>{"one", "", std::string("t\0o", 3), "four"}));
  memo.Clear();
  EXPECT_EQ(memo.Count(), 0u);
  memo.Add("five");
  EXPECT_EQ(memo.Lines(), std::vector<std::string>{"five"});
}

// A clear gives back the memory that long lines took, so the view holds no
// more than the lines it shows; ordinary lines keep theirs for the next.
TEST(Memo, ClearGivesBackWhatLongLinesTook) {
  plat::TMemo memo;
  plat::TTextLines lines;
  for (int i = 0; i < 201; ++i) lines.Add(std::string(200, 'o'));
  memo.AddMirrored(lines);
  const size_t ordinary = memo.Capacity();
  memo.Clear();
  EXPECT_EQ(memo.Capacity(), ordinary);

  plat::TTextLines longLine;
  longLine.Add(std::string(4u << 20, 'l'));
  memo.AddMirrored(longLine);
  memo.Clear();
  EXPECT_LE(memo.Capacity(), plat::TMemo::kKeptBytes);
  memo.Add("after");
  EXPECT_EQ(memo.Lines(), std::vector<std::string>{"after"});
}

}  // namespace
