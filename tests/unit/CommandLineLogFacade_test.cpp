// The separated-list routines of the command line and the recipient lists,
// the command-line parser, and the log facade (traffic lines, the event-log
// prefix, lines after the writers end) on an in-process main window.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/IdThread.h"
#include "platform/Text.h"
#include "server/Msg_SvrMain.h"
#include "support/TempDir.h"

using testing_support::FindFiles;
using testing_support::ReadFile;
using testing_support::TempDir;

namespace {

// ---------------------------------------------------------------- CountSeparators

TEST(CountSeparators, Table) {
  struct Case {
    std::string text, sep;
    int32_t count;
  };
  // The number of characters examined is the length of the text trimmed at both ends, yet they are
  // taken from the start of the untrimmed text. Leading blanks therefore push separators out of
  // the count: the tab case trims to 4 characters, and the first 4 of the raw text, two tabs and
  // "a|", hold one bar.
  const std::vector<Case> cases = {
      {"user1|user2|", "|", 2},
      {"user1|user2", "|", 1},
      {"user1", "|", 0},
      {"a||b|", "|", 3},
      {" a|b|", "|", 1},     // trimmed length 4: " a|b" is examined
      {"\t\ta|b|", "|", 1},  // control characters count as blanks
      {"   |||", "|", 0},    // trimmed length 3: only the blanks
      {"a|b|   ", "|", 2},   // trailing blanks change nothing
      {"|", "|", 1},
      {"", "|", 0},
      {"   ", "|", 0},
      {"a||b|", "||", 0},  // two characters equal no single character
      {"a|b|", "", 0},
      {"x,S01,3,A,B,12571,1049,G,6011", ",", 8},
      {"S01,3,A,B,12571,1049,G,6011", ",", 7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TMainForm::CountSeparators(c.text, c.sep), c.count)
        << '"' << c.text << "\" sep \"" << c.sep << '"';
}

// ---------------------------------------------------------------- NextToken

struct Step {
  std::string item;
  // Index of the character behind the separator that ended the item. An item ended by the limit or
  // by the end of the text counts as if a separator stood there, so the position comes out one
  // past the end.
  int32_t position;  // after the call
};

struct NextTokenCase {
  const char* name;
  std::string text, sep;
  // The limit counts from the start of the text and not from the start position: from 2 with a
  // limit of 3, "abcdef" yields only "c".
  int32_t start, limit;
  std::vector<Step> steps;
};

// GoogleTest finds this overload by argument type and prints the name in its messages; without it
// a case would be shown as raw bytes.
void PrintTo(const NextTokenCase& c, std::ostream* os) { *os << c.name; }

class NextToken : public ::testing::TestWithParam<NextTokenCase> {};

TEST_P(NextToken, ItemsAndPositions) {
  const NextTokenCase& c = GetParam();
  // The position is passed by reference and carried from call to call, so a wrong step in one call
  // also spoils the ones that follow.
  int32_t position = c.start;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    // A value that no case expects, so that a call which finds nothing but leaves the item as it
    // was is noticed.
    std::string item = "stale";
    TMainForm::NextToken(c.text, c.sep, position, c.limit, item);
    EXPECT_EQ(item, c.steps[i].item) << "call " << i + 1;
    EXPECT_EQ(position, c.steps[i].position) << "call " << i + 1;
  }
}

// An empty item comes back both between two separators and past the end, so only the position
// tells them apart. In "a|bb||c|" the empty item with position 6 lies between two bars, while
// those with 9 and 10 lie behind the closing bar. Calls past the end keep adding 1 and stay
// harmless. The case names become test names and must be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Lists, NextToken,
    ::testing::Values(
        NextTokenCase{"RecipientList", "a|bb||c|", "|", 0, 8,
                      {{"a", 2}, {"bb", 5}, {"", 6}, {"c", 8}, {"", 9}, {"", 10}}},
        NextTokenCase{"LimitCutsTheText", "abcdef", "|", 0, 3, {{"abc", 4}, {"", 5}, {"", 6}}},
        NextTokenCase{"LimitInsideAnItem", "abc|def", "|", 0, 5, {{"abc", 4}, {"d", 6}, {"", 7}}},
        NextTokenCase{"LimitBeyondTheText", "ab|c", "|", 0, 100, {{"ab", 3}, {"c", 5}, {"", 6}}},
        NextTokenCase{"LimitBeforeTheLastItem", "user1|user2|", "|", 0, 6,
                      {{"user1", 6}, {"", 7}, {"", 8}}},
        NextTokenCase{"FromAPosition", "abcdef", "|", 2, 3, {{"c", 4}, {"", 5}}},
        NextTokenCase{"ItemsAreNotTrimmed", " a |b ", "|", 0, 6, {{" a ", 4}, {"b ", 7}}},
        NextTokenCase{"LeadingSeparator", "|x", "|", 0, 2, {{"", 1}, {"x", 3}}},
        NextTokenCase{"EmptyText", "", "|", 0, 0, {{"", 1}, {"", 2}}},
        NextTokenCase{"TwoCharacterSeparator", "a||b", "||", 0, 4, {{"a||b", 5}, {"", 6}}},
        NextTokenCase{"CommandLine", "build/bin/msgsvr x,S01,3,A,B,12571,1049,G,6011", ",", 0, 46,
                      {{"build/bin/msgsvr x", 19},
                       {"S01", 23},
                       {"3", 25},
                       {"A", 27},
                       {"B", 29},
                       {"12571", 35},
                       {"1049", 40},
                       {"G", 42},
                       {"6011", 47}}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- main window

// A main window made in this process. With no command line its create
// handler stops at the command line, so nothing else starts; each test then
// sets what it needs and drives the methods itself.
class MainWindowTest : public ::testing::Test {
 protected:
  // The command line and the program folder are set before the window is made, since its create
  // handler reads the first and the logs go below the second. The event switches are global and
  // would otherwise carry over from an earlier test.
  void SetUp() override {
    plat::Application.Initialize();
    plat::Application.CommandLine.clear();
    plat::SetProgramFolder(tmp.Path());
    GEventChatSent = GEventMsgSent = GEventPollSent = GEventUserLogin = false;
    form = std::make_unique<TMainForm>();
  }
  // The order matters: the writers are told to stop, their threads are ended, and messages still
  // queued are handled while the window exists. Only then is the window destroyed and the global
  // state put back for the next test.
  void TearDown() override {
    form->StopLogThreads();
    plat::EndSelfFreeingThreads();  // the writers end before the window goes
    plat::Application.ProcessMessages();
    form.reset();
    GEventChatSent = GEventMsgSent = GEventPollSent = GEventUserLogin = false;
    plat::SetProgramFolder("");
    plat::Application.Initialize();
  }

  template <class Pred>
  static bool WaitUntil(Pred done) {
    // Real time is used here because the platform clock is held still by the fixture; a deadline
    // taken from that clock would never pass.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  TempDir tmp;
  // Fixes both the stamp in the log file names, 20261215_101112, and the one before each system
  // line, 10:11:12:013, so that the tests can compare whole names and contents.
  plat::ScopedManualClock clock{plat::EncodeLocalMs(2026, 12, 15, 10, 11, 12, 13)};
  std::unique_ptr<TMainForm> form;
};

TEST_F(MainWindowTest, ParseCommandLineTable) {
  struct Case {
    std::string line;
    bool accepted;
    std::vector<std::string> settings;  // id, seq, ip, alt ip, port, host window, gw host, gw port
  };
  const std::vector<Case> cases = {
      {"build/bin/msgsvr x,S01,3,A,B,12571,1049,G,6011", true,
       {"S01", "3", "A", "B", "12571", "1049", "G", "6011"}},
      {"prog x, S01,3,A,,12571,1049,G,6011", true,
       {" S01", "3", "A", "", "12571", "1049", "G", "6011"}},
      {"prog x,S01,,A,B,12571,1049,G,6011 ", true,
       {"S01", "", "A", "B", "12571", "1049", "G", "6011 "}},
      {"prog S01,3,A,B,12571,1049,G,6011", false, {}},
      {"prog x,S01,3,A,B,12571,1049,G,6011,", false, {}},
      {"my,prog x,S01,3,A,B,12571,1049,G,6011", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    // A line that is turned down must leave the eight settings as they were, so they are filled
    // with a marker first. A line is accepted with exactly 8 commas, which makes nine items: the
    // first holds the program and is dropped, the rest become the settings untrimmed, so " S01"
    // keeps its blank and an empty item gives an empty setting.
    form->FServerId = form->FServerSeq = form->FListenIp = form->FAltIp = "untouched";
    form->FListenPort = form->FHostWnd = form->FGateWayHost = form->FGateWayPort = "untouched";
    plat::Application.CommandLine = c.line;
    EXPECT_EQ(form->ParseCommandLine(), c.accepted) << c.line;
    std::vector<std::string> got = {form->FServerId,   form->FServerSeq, form->FListenIp,
                                    form->FAltIp,      form->FListenPort, form->FHostWnd,
                                    form->FGateWayHost, form->FGateWayPort};
    std::vector<std::string> expected =
        c.accepted ? c.settings : std::vector<std::string>(8, "untouched");
    EXPECT_EQ(got, expected) << c.line;
  }
}

// The traffic line: kind, user ID, an always empty column, detail and
// address, each trimmed and closed by a comma, on the system log and its view.
TEST_F(MainWindowTest, LogAmountDataWritesTrimmedTrafficLines) {
  form->FServerId = "SVR001";
  form->FServerSeq = "3";
  // The server ID and sequence have to be set by now, because the writers build their file names
  // from them.
  form->StartLogThreads();
  ASSERT_NE(form->FSystemLog.load(), nullptr);
  EXPECT_EQ(form->FEventLog.load(), nullptr);  // every event switch is off
  EXPECT_FALSE(plat::DirectoryExists(tmp.Path() + "Log/User"));

  struct Case {
    std::string kind, user, third, detail, address, line;
  };
  const std::vector<Case> cases = {
      {" " + plat::Cp949("채팅"), "user1  ", "anything", "d", "",
       "AMOUNT DATA," + plat::Cp949("채팅") + ",user1,,d,,"},
      {plat::Cp949("메시지"), "\tuser2\r\n", "", " to user3| ", " 127.0.0.1 ",
       "AMOUNT DATA," + plat::Cp949("메시지") + ",user2,,to user3|,127.0.0.1,"},
      {"", "", "x", "", "", "AMOUNT DATA,,,,,,"},
  };
  const std::string stamp = "2026-12-15 10:11:12:013 ";
  std::string expected;
  std::vector<std::string> view;
  for (const Case& c : cases) {
    // The third argument never shows up: "anything" and "x" both leave the column between user and
    // detail empty.
    form->LogAmountData(c.kind, c.user, c.third, c.detail, c.address);
    expected += stamp + c.line + "\r\n";
    view.push_back(stamp + c.line);
  }
  const std::string file = tmp.Path() + "Log/System/202612/SVR001_3_20261215_101112.Log";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(file) == expected; })) << ReadFile(file);
  // The view is filled through the window's message queue, which nobody else empties here, so each
  // attempt has to process messages before it compares.
  ASSERT_TRUE(WaitUntil([&] {
    plat::Application.ProcessMessages();
    return form->ME_log.Lines() == view;
  }));
}

// The event log's prefix is "KvU" and the server ID from its fourth
// character; its records are written as they are. The system log takes the
// server ID whole.
struct PrefixCase {
  std::string serverId, systemPrefix, eventPrefix;
};

void PrintTo(const PrefixCase& c, std::ostream* os) { *os << '"' << c.serverId << '"'; }

// The window fixture is already a Test, so the parameter comes in through WithParamInterface;
// deriving from TestWithParam would bring in a second Test base.
class EventLogPrefix : public MainWindowTest, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(EventLogPrefix, FileNamesOfBothLogs) {
  const PrefixCase& c = GetParam();
  form->FServerId = c.serverId;
  form->FServerSeq = "7";
  // One event switch is enough for the event log to be started; with all four off it stays null.
  GEventUserLogin = true;
  form->StartLogThreads();
  ASSERT_NE(form->FEventLog.load(), nullptr);

  const std::string tail = "_7_20261215_101112.Log";
  const std::string systemFile = tmp.Path() + "Log/System/202612/" + c.systemPrefix + tail;
  const std::string eventFile = tmp.Path() + "Log/User/202612/" + c.eventPrefix + tail;
  // Both files exist before a line has been added, and the comparison of the whole list also shows
  // that no third log was made.
  EXPECT_EQ(FindFiles(tmp.Path(), ".Log"), (std::vector<std::string>{systemFile, eventFile}));

  form->AddEventLog("<event id=\"1\"/>");
  form->AddSystemLog("system line");
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(eventFile) == "<event id=\"1\"/>\r\n"; }))
      << ReadFile(eventFile);
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadFile(systemFile) == "2026-12-15 10:11:12:013 system line\r\n"; }));
}

// An ID shorter than four characters leaves the bare "KvU". A leading blank counts as a character:
// in " S01" the fourth is "1", which gives "KvU1", while the system log keeps the blank in its
// file name.
INSTANTIATE_TEST_SUITE_P(ServerIds, EventLogPrefix,
                         ::testing::Values(PrefixCase{"SVR001", "SVR001", "KvU001"},
                                           PrefixCase{"S0", "S0", "KvU"},
                                           PrefixCase{"SVR", "SVR", "KvU"},
                                           PrefixCase{"SVR1", "SVR1", "KvU1"},
                                           PrefixCase{" S01", " S01", "KvU1"}));

// Once the writers have ended, lines are dropped without error.
TEST_F(MainWindowTest, LinesAfterStopLogThreadsAreDropped) {
  form->FServerId = "SVR001";
  form->FServerSeq = "3";
  GEventMsgSent = true;
  form->StartLogThreads();
  form->AddSystemLog("before the stop");
  form->AddEventLog("<before/>");
  const std::string systemFile = tmp.Path() + "Log/System/202612/SVR001_3_20261215_101112.Log";
  const std::string eventFile = tmp.Path() + "Log/User/202612/KvU001_3_20261215_101112.Log";
  // Both lines must have reached their files before the stop, so that a difference at the end can
  // only come from the lines added afterwards.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(eventFile) == "<before/>\r\n"; }));
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(systemFile).empty(); }));

  form->StopLogThreads();
  // The writers' pointers may still be set when StopLogThreads returns, so the test waits for both
  // to become null before it tries the dropped lines.
  ASSERT_TRUE(WaitUntil([&] {
    return form->FSystemLog.load() == nullptr && form->FEventLog.load() == nullptr;
  }));
  form->AddSystemLog("after the stop");
  form->AddEventLog("<after/>");
  form->LogAmountData("k", "u", "", "d", "a");
  // The threads are ended before the files are read, so that a line still on its way would be in
  // them and fail the comparison.
  plat::EndSelfFreeingThreads();

  EXPECT_EQ(ReadFile(systemFile), "2026-12-15 10:11:12:013 before the stop\r\n");
  EXPECT_EQ(ReadFile(eventFile), "<before/>\r\n");
}

}  // namespace
