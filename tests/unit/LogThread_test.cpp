// The queued log writer: file names and folders, stamped and plain lines, the
// change of the day, the log view's 201-line rule, the end of the writer.
// Time is a manual clock; real time is spent only waiting (with a limit) for
// the writer thread to catch up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/Forms.h"
#include "platform/Text.h"
#include "shared/Kv_LogThread.h"
#include "support/TempDir.h"

using testing_support::FindFiles;
using testing_support::ReadFile;
using testing_support::TempDir;

namespace {

template <class Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<std::string> SplitLines(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = content.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(content.substr(start, end - start));
  EXPECT_EQ(start, content.size()) << "content does not end with CR LF";
  return lines;
}

plat::LocalMs At(int y, int m, int d, int h, int n, int s, int ms) {
  return plat::EncodeLocalMs(y, m, d, h, n, s, ms);
}

class LogThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::Application.Initialize(); }
  void TearDown() override {
    writer.reset();  // waits for the thread, which may wait on the manual clock
    plat::Application.ProcessMessages();
    plat::Application.Initialize();
  }

  // A writer as its owner sets one up, its first file opened, not started.
  std::unique_ptr<TLogThread> NewWriter(const std::string& logDir, plat::TMemo* logView,
                                        bool stamp = true, const std::string& prefix = "SVR001",
                                        int32_t fileNo = 3) {
    auto w = std::make_unique<TLogThread>(true);
    w->FFileNo = fileNo;
    w->FFilePrefix = prefix;
    w->FInterval = 500;
    w->FLogDir = logDir;
    w->FMemo = logView;
    w->FStampLines = stamp;
    w->FreeOnTerminate = false;
    w->OnTerminate = [this](plat::TIdThread&) { ++ended; };
    w->OpenLogFile();
    return w;
  }

  // Every log file below the temp folder holding all of text's lines.
  bool Written(const std::string& text) {
    for (const std::string& f : FindFiles(tmp.Path(), ".Log"))
      if (ReadFile(f).find(text + "\r\n") != std::string::npos) return true;
    return false;
  }
  // Queues text and waits until the writer has written and flushed it.
  void LogAndWait(const std::string& text) {
    writer->AddLog(text);
    ASSERT_TRUE(WaitUntil([&] { return Written(text); })) << text;
  }
  // Applies the view work that the writer has posted to the main thread.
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

// Stamped lines carry "YYYY-MM-DD HH:NN:SS:ZZZ " of the moment they are
// written; plain lines are the text alone. The view always shows the stamp.
// A NUL cuts a text; an empty text is an empty line (or the stamp alone).
class LogThreadLines : public LogThreadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LogThreadLines, FileAndViewLines) {
  const bool stamped = GetParam();
  clock = std::make_unique<plat::ScopedManualClock>(At(2026, 3, 4, 5, 6, 7, 8));
  writer = NewWriter(tmp.Path() + "Log/System", &view, stamped);
  const std::string file = tmp.Path() + "Log/System/202603/SVR001_3_20260304_050607.Log";
  EXPECT_EQ(writer->FileName(), file);
  EXPECT_EQ(writer->CurDate(), "20260304");
  ASSERT_TRUE(plat::FileExists(file));  // created before the start
  EXPECT_EQ(ReadFile(file), "");
  writer->Start();

  const std::string korean = plat::Cp949("채팅 ㅇ");
  LogAndWait("first");
  (*clock)->Advance(1234);  // 05:06:08.242
  writer->AddLog(std::string("ab\0cd", 5));
  writer->AddLog("");
  LogAndWait(korean);
  (*clock)->Set(At(2026, 3, 4, 23, 59, 59, 999));
  LogAndWait("last");

  const std::string s1 = "2026-03-04 05:06:07:008 ";
  const std::string s2 = "2026-03-04 05:06:08:242 ";
  const std::string s3 = "2026-03-04 23:59:59:999 ";
  std::vector<std::string> expected = {"first", "ab", "", korean, "last"};
  if (stamped) expected = {s1 + "first", s2 + "ab", s2, s2 + korean, s3 + "last"};
  EXPECT_EQ(SplitLines(ReadFile(file)), expected);
  EXPECT_EQ(FindFiles(tmp.Path(), ".Log").size(), 1u);

  ASSERT_TRUE(ViewShows(5));
  EXPECT_EQ(view.Lines(),
            (std::vector<std::string>{s1 + "first", s2 + "ab", s2, s2 + korean, s3 + "last"}));
}

INSTANTIATE_TEST_SUITE_P(Stamp, LogThreadLines, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Stamped" : "Plain"; });

// Lines from several threads, and lines queued before the start, come out
// in the order each thread queued them, none lost.
TEST_F(LogThreadTest, LinesOfSeveralThreadsKeepEachThreadsOrder) {
  writer = NewWriter(tmp.Path() + "Log", nullptr, false);
  writer->AddLog("queued before the start 1");
  writer->AddLog("queued before the start 2");
  writer->Start();

  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) writer->AddLog("t" + std::to_string(t) + " " + std::to_string(i));
    });
  for (std::thread& th : threads) th.join();
  writer->AddLog("after all");

  const std::string file = writer->FileName();
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(file).find("after all\r\n") != std::string::npos; }));
  std::vector<std::string> lines = SplitLines(ReadFile(file));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 3));
  EXPECT_EQ(lines[0], "queued before the start 1");
  EXPECT_EQ(lines[1], "queued before the start 2");
  EXPECT_EQ(lines.back(), "after all");
  std::vector<int> next(kThreads, 0);
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    int t = lines[i][1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << lines[i];
    ASSERT_EQ(lines[i], "t" + std::to_string(t) + " " + std::to_string(next[t])) << "line " << i;
    ++next[t];
  }
}

// The day of the month in the stamp against the date of the open file: a
// change of it closes the file and begins one named with the new date and
// the line's time, in the month folder of the new date; the view is cleared
// first. The same day of a later month is no change.
struct DayCase {
  const char* name;
  plat::LocalMs start, next;
  std::string firstFile;  // below the base folder
  std::string nextFile;   // "" when the line stays in the first file
  std::string newFolder;  // month folder that appears with the next line, or ""
};

void PrintTo(const DayCase& c, std::ostream* os) { *os << c.name; }

class LogThreadDays : public LogThreadTest, public ::testing::WithParamInterface<DayCase> {};

TEST_P(LogThreadDays, NewFileOnlyWhenTheDayOfTheMonthChanges) {
  const DayCase& c = GetParam();
  const std::string base = tmp.Path() + "Log/System/";
  clock = std::make_unique<plat::ScopedManualClock>(c.start);
  writer = NewWriter(base, &view);
  writer->Start();
  EXPECT_EQ(writer->FileName(), base + c.firstFile);

  LogAndWait("before");
  ASSERT_TRUE(ViewShows(1));
  const std::string stamp1 = TLogThread::Stamp(c.start);
  const std::string stamp2 = TLogThread::Stamp(c.next);
  if (!c.newFolder.empty()) {
    EXPECT_FALSE(plat::DirectoryExists(base + c.newFolder));
  }

  (*clock)->Set(c.next);
  LogAndWait("after");
  plat::Application.ProcessMessages();

  if (c.nextFile.empty()) {
    EXPECT_EQ(ReadFile(base + c.firstFile), stamp1 + "before\r\n" + stamp2 + "after\r\n");
    EXPECT_EQ(FindFiles(tmp.Path(), ".Log").size(), 1u);
    ASSERT_TRUE(ViewShows(2));
    EXPECT_EQ(view.Lines(), (std::vector<std::string>{stamp1 + "before", stamp2 + "after"}));
  } else {
    EXPECT_EQ(writer->FileName(), base + c.nextFile);
    EXPECT_EQ(ReadFile(base + c.firstFile), stamp1 + "before\r\n");
    EXPECT_EQ(ReadFile(base + c.nextFile), stamp2 + "after\r\n");
    EXPECT_EQ(FindFiles(tmp.Path(), ".Log").size(), 2u);
    ASSERT_TRUE(WaitUntil([&] {
      plat::Application.ProcessMessages();
      return view.Count() == 1 && view.Lines()[0] == stamp2 + "after";
    })) << view.Count();
  }
  if (!c.newFolder.empty()) {
    EXPECT_TRUE(plat::DirectoryExists(base + c.newFolder));
  }

  // The new file goes on: a later line that day joins it.
  (*clock)->Advance(5);
  LogAndWait("later");
  const std::string current = base + (c.nextFile.empty() ? c.firstFile : c.nextFile);
  EXPECT_NE(ReadFile(current).find(stamp2 + "after\r\n"), std::string::npos);
  EXPECT_NE(ReadFile(current).find("later\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Midnight, LogThreadDays,
    ::testing::Values(
        DayCase{"LastLineBeforeMidnightStays", At(2026, 12, 15, 23, 59, 58, 0),
                At(2026, 12, 15, 23, 59, 59, 990), "202612/SVR001_3_20261215_235958.Log", "", ""},
        DayCase{"FirstLineAfterMidnight", At(2026, 12, 15, 23, 59, 59, 990),
                At(2026, 12, 16, 0, 0, 7, 5), "202612/SVR001_3_20261215_235959.Log",
                "202612/SVR001_3_20261216_000007.Log", ""},
        DayCase{"FirstOfTheMonth", At(2026, 11, 30, 23, 59, 59, 999),
                At(2026, 12, 1, 0, 0, 0, 0), "202611/SVR001_3_20261130_235959.Log",
                "202612/SVR001_3_20261201_000000.Log", "202612"},
        DayCase{"NewYear", At(2026, 12, 31, 12, 0, 0, 0), At(2027, 1, 1, 9, 30, 15, 500),
                "202612/SVR001_3_20261231_120000.Log", "202701/SVR001_3_20270101_093015.Log",
                "202701"},
        DayCase{"SameDayOfALaterMonth", At(2026, 11, 15, 10, 0, 0, 0),
                At(2026, 12, 15, 11, 0, 0, 0), "202611/SVR001_3_20261115_100000.Log", "", ""},
        DayCase{"SameDayOfALaterYear", At(2026, 11, 15, 10, 0, 0, 0),
                At(2027, 2, 15, 11, 0, 0, 0), "202611/SVR001_3_20261115_100000.Log", "", ""},
        DayCase{"NextDayInThesameMonthSameTime", At(2026, 2, 1, 8, 0, 0, 0),
                At(2026, 2, 2, 8, 0, 0, 0), "202602/SVR001_3_20260201_080000.Log",
                "202602/SVR001_3_20260202_080000.Log", ""}),
    [](const auto& p) { return std::string(p.param.name); });

// The view never shows more than 201 lines: with 200 a new line makes 201,
// the next clears it and is then its only line.
TEST_F(LogThreadTest, ViewIsClearedAfterTwoHundredAndOneLines) {
  clock = std::make_unique<plat::ScopedManualClock>(At(2026, 5, 6, 7, 8, 9, 10));
  const std::string stamp = "2026-05-06 07:08:09:010 ";
  writer = NewWriter(tmp.Path() + "Log", &view);
  writer->Start();
  auto line = [](int i) { return "line " + std::to_string(i); };

  for (int i = 1; i <= 200; ++i) writer->AddLog(line(i));
  ASSERT_TRUE(ViewShows(200));
  LogAndWait(line(201));
  ASSERT_TRUE(ViewShows(201));
  EXPECT_EQ(view.Lines().front(), stamp + line(1));
  EXPECT_EQ(view.Lines().back(), stamp + line(201));

  LogAndWait(line(202));
  ASSERT_TRUE(ViewShows(1));
  EXPECT_EQ(view.Lines()[0], stamp + line(202));

  // The count starts again from the cleared view.
  for (int i = 203; i <= 402; ++i) writer->AddLog(line(i));
  ASSERT_TRUE(ViewShows(201));
  EXPECT_EQ(view.Lines().front(), stamp + line(202));
  LogAndWait(line(403));
  ASSERT_TRUE(ViewShows(1));
  EXPECT_EQ(view.Lines()[0], stamp + line(403));

  // The file keeps every line.
  EXPECT_EQ(SplitLines(ReadFile(writer->FileName())).size(), 403u);
}

// Two starts in the same second with the same prefix and number share the
// file name; the later start empties the earlier one's file.
TEST_F(LogThreadTest, SecondStartInTheSameSecondEmptiesTheFile) {
  clock = std::make_unique<plat::ScopedManualClock>(At(2026, 7, 8, 9, 10, 11, 100));
  writer = NewWriter(tmp.Path() + "Log", nullptr, false);
  writer->Start();
  LogAndWait("from the first start");
  const std::string first = writer->FileName();
  writer.reset();
  EXPECT_EQ(ReadFile(first), "from the first start\r\n");

  (*clock)->Advance(800);  // 09:10:11.900, the same second
  writer = NewWriter(tmp.Path() + "Log", nullptr, false);
  EXPECT_EQ(writer->FileName(), first);
  EXPECT_EQ(ReadFile(first), "");
  writer->Start();
  LogAndWait("from the second start");
  EXPECT_EQ(ReadFile(first), "from the second start\r\n");

  // Another number is another file.
  auto other = NewWriter(tmp.Path() + "Log", nullptr, false, "SVR001", 4);
  EXPECT_EQ(other->FileName(), tmp.Path() + "Log/202607/SVR001_4_20260708_091011.Log");
  EXPECT_EQ(ReadFile(first), "from the second start\r\n");
}

// Missing folders above the base folder are created with it; a trailing "/"
// on the base folder is not doubled.
TEST_F(LogThreadTest, MissingBaseFolderIsCreatedWithItsParents) {
  clock = std::make_unique<plat::ScopedManualClock>(At(2026, 1, 2, 3, 4, 5, 6));
  struct Case {
    std::string dir, file;
  };
  const std::vector<Case> cases = {
      {tmp.Path() + "app/Log/System", tmp.Path() + "app/Log/System/202601/S01_9_20260102_030405.Log"},
      {tmp.Path() + "x/y/z/", tmp.Path() + "x/y/z/202601/S01_9_20260102_030405.Log"},
      {tmp.Path() + "app/Log/User", tmp.Path() + "app/Log/User/202601/S01_9_20260102_030405.Log"},
  };
  for (const Case& c : cases) {
    auto w = NewWriter(c.dir, nullptr, true, "S01", 9);
    EXPECT_EQ(w->FileName(), c.file);
    EXPECT_TRUE(plat::FileExists(c.file)) << c.file;
  }
}

// A base folder that cannot be made shows up as the failure to create the
// file, which the owner receives.
TEST_F(LogThreadTest, OpenLogFileRaisesWhenTheFolderCannotBeMade) {
  testing_support::WriteFile(tmp.Path() + "blocker", "a file, not a folder");
  auto w = std::make_unique<TLogThread>(true);
  w->FLogDir = tmp.Path() + "blocker/Log";
  w->FFilePrefix = "SVR001";
  EXPECT_THROW(w->OpenLogFile(), plat::EInOutError);
}

// After Terminate nothing more is written; what was written before is in
// the closed file.
TEST_F(LogThreadTest, TerminateDropsQueuedLinesAndKeepsWrittenOnes) {
  clock = std::make_unique<plat::ScopedManualClock>(At(2026, 4, 5, 6, 7, 8, 9));
  writer = NewWriter(tmp.Path() + "Log", nullptr, false);
  writer->Start();
  LogAndWait("one");
  LogAndWait("two");
  writer->Terminate();
  writer->AddLog("queued after terminate");
  ASSERT_TRUE(WaitUntil([&] { return ended.load() == 1; }));
  const std::string file = writer->FileName();
  writer.reset();
  EXPECT_EQ(ReadFile(file), "one\r\ntwo\r\n");
  EXPECT_EQ(ended.load(), 1);
}

TEST_F(LogThreadTest, TerminateBeforeTheFirstPassWritesNothing) {
  writer = NewWriter(tmp.Path() + "Log", nullptr, true);
  for (int i = 0; i < 50; ++i) writer->AddLog("queued " + std::to_string(i));
  writer->Terminate();
  writer->Start();
  ASSERT_TRUE(WaitUntil([&] { return ended.load() == 1; }));
  const std::string file = writer->FileName();
  writer.reset();
  EXPECT_EQ(ReadFile(file), "");
}

// A failure in a pass (here: a file in the way of the new month folder at a
// day change) ends the writer for good; its owner is told, and no later line
// is written anywhere.
TEST_F(LogThreadTest, WriteErrorAtTheDayChangeEndsTheWriter) {
  const std::string base = tmp.Path() + "Log/";
  clock = std::make_unique<plat::ScopedManualClock>(At(2026, 11, 30, 23, 0, 0, 0));
  writer = NewWriter(base, &view, true);
  writer->Start();
  LogAndWait("before");
  const std::string first = writer->FileName();
  testing_support::WriteFile(base + "202612", "in the way");

  (*clock)->Set(At(2026, 12, 1, 0, 0, 1, 0));
  writer->AddLog("at the change");
  ASSERT_TRUE(WaitUntil([&] { return ended.load() == 1; }));
  writer->AddLog("after the end");
  writer.reset();

  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(ReadFile(first), "2026-11-30 23:00:00:000 before\r\n");
  EXPECT_EQ(FindFiles(tmp.Path(), ".Log"), std::vector<std::string>{first});
  EXPECT_EQ(ReadFile(base + "202612"), "in the way");
}

}  // namespace

// A value with line breaks or other control characters stays on its one line
// in the system log and its view; a writer without escaping (the event log)
// writes the bytes as they are.
TEST_F(LogThreadTest, ControlCharactersAreShownEscapedWhereAsked) {
  const std::string forged = "o Stat : |connect|x\r\n2026-01-01 00:00:00:000 o Error : FORGED\x07\x7f";
  const std::string shown =
      "o Stat : |connect|x\\r\\n2026-01-01 00:00:00:000 o Error : FORGED\\x07\\x7F";
  writer = NewWriter(tmp.Path() + "Log/System", &view, false);
  writer->FEscapeControls = true;
  writer->Start();
  writer->AddLog(forged);
  writer->AddLog(plat::Cp949("ㅇ tab\there"));
  EXPECT_TRUE(WaitUntil([&] { return Written(plat::Cp949("ㅇ tab\\there")); }));
  EXPECT_TRUE(Written(shown));
  ASSERT_TRUE(ViewShows(2));
  EXPECT_EQ(view.Lines()[0].substr(24), shown);

  writer.reset();
  auto plain = NewWriter(tmp.Path() + "Log/User", nullptr, false, "KvU", 3);
  plain->Start();
  plain->AddLog("a\tb");
  EXPECT_TRUE(WaitUntil([&] { return Written("a\tb"); }));
}
