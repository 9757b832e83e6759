// The event settings reader on real SQLCipher files in a temporary program
// folder: which switches each file turns on, whether the event log exists,
// and the two secrets leaving the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/Application.h"
#include "platform/Files.h"
#include "platform/IdThread.h"
#include "server/Msg_SvrMain.h"
#include "shared/Quillet_Common.h"
#include "support/EventFiles.h"
#include "support/TempDir.h"

using namespace testing_support;

namespace {

const std::string kPassword = "Pa55word-16chars";

struct Switches {
  bool Chat, Msg, Poll, Login;
  bool operator==(const Switches&) const = default;
};

void PrintTo(const Switches& s, std::ostream* os) {
  *os << "chatsent " << s.Chat << ", msgsent " << s.Msg << ", pollsent " << s.Poll << ", userlogin "
      << s.Login;
}

constexpr Switches kNone{false, false, false, false};

// A main window whose create handler stops at the (empty) command line; the
// test writes the settings, then drives LoadEventSettings and
// StartLogThreads as FormCreate would.
class EventSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::Application.Initialize();
    plat::Application.CommandLine.clear();
    plat::SetProgramFolder(tmp.Path());
    GEventChatSent = GEventMsgSent = GEventPollSent = GEventUserLogin = false;
    form = std::make_unique<TMainForm>();
    form->FServerId = "SVR001";
    form->FServerSeq = "3";
  }
  void TearDown() override {
    form->StopLogThreads();
    plat::EndSelfFreeingThreads();
    plat::Application.ProcessMessages();
    form.reset();
    GEventChatSent = GEventMsgSent = GEventPollSent = GEventUserLogin = false;
    unsetenv("QUILLET_DB_PASSWORD");
    unsetenv("QUILLET_EVENT_PASSPHRASE");
    Quillet_Common::SetEventPassPhrase("");
    plat::SetProgramFolder("");
    plat::Application.Initialize();
  }

  // Loads the settings with the password in the environment (none when
  // null), starts the log writers and returns the switches.
  Switches Load(const char* password) {
    if (password) setenv("QUILLET_DB_PASSWORD", password, 1);
    form->LoadEventSettings();
    form->StartLogThreads();
    return {GEventChatSent, GEventMsgSent, GEventPollSent, GEventUserLogin};
  }
  bool EventLogExists() const {
    return form->FEventLog.load() != nullptr && std::filesystem::exists(tmp.Path() + "Log/User");
  }
  std::string DatabasePath() const { return tmp.Path() + "ZuLogManagerDB.tdb"; }

  TempDir tmp;
  std::unique_ptr<TMainForm> form;
};

struct RowsCase {
  const char* Name;
  EventRows Rows;
  Switches Expected;
};

TEST_F(EventSettings, RowsTurnOnlyExactMatchesOn) {
  const std::vector<RowsCase> cases = {
      {"all four",
       {{"chatsent", "Y"}, {"msgsent", "Y"}, {"pollsent", "Y"}, {"userlogin", "Y"}},
       {true, true, true, true}},
      {"no rows", {}, kNone},
      {"event_set empty everywhere", {{"chatsent", ""}, {"userlogin", ""}}, kNone},
      {"y, blank Y, YES, Y blank",
       {{"chatsent", "y"}, {"msgsent", " Y"}, {"pollsent", "YES"}, {"userlogin", "Y "}},
       kNone},
      {"id case and trailing blank",
       {{"Userlogin", "Y"}, {"userlogin ", "Y"}, {"CHATSENT", "Y"}, {" msgsent", "Y"}},
       kNone},
      {"chatsent Y then N", {{"chatsent", "Y"}, {"chatsent", "N"}}, {true, false, false, false}},
      {"chatsent N then Y", {{"chatsent", "N"}, {"chatsent", "Y"}}, {true, false, false, false}},
      {"unknown id between good rows",
       {{"msgsent", "Y"}, {"filesent", "Y"}, {"pollsent", "Y"}},
       {false, true, true, false}},
  };
  for (const RowsCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(DatabasePath());
    WriteEventSettings(tmp.Path(), kPassword, c.Rows);
    GEventChatSent = GEventMsgSent = GEventPollSent = GEventUserLogin = false;
    setenv("QUILLET_DB_PASSWORD", kPassword.c_str(), 1);
    form->LoadEventSettings();
    EXPECT_EQ((Switches{GEventChatSent, GEventMsgSent, GEventPollSent, GEventUserLogin}),
              c.Expected);
  }
}

// The event log exists exactly when a switch is on.
TEST_F(EventSettings, OneGoodRowCreatesTheEventLog) {
  WriteEventSettings(tmp.Path(), kPassword, {{"userlogin", "N"}, {"pollsent", "Y"}});
  EXPECT_EQ(Load(kPassword.c_str()), (Switches{false, false, true, false}));
  EXPECT_TRUE(EventLogExists());
}

TEST_F(EventSettings, NoSettingsFile) {
  EXPECT_EQ(Load(kPassword.c_str()), kNone);
  EXPECT_FALSE(EventLogExists());
}

TEST_F(EventSettings, WrongPasswordIsNoAccess) {
  WriteEventSettings(tmp.Path(), kPassword, {{"userlogin", "Y"}});
  EXPECT_EQ(Load("Pa55word-16charZ"), kNone);
  EXPECT_FALSE(EventLogExists());
}

TEST_F(EventSettings, NoPasswordIsNoAccessToAKeyedFile) {
  WriteEventSettings(tmp.Path(), kPassword, {{"userlogin", "Y"}});
  EXPECT_EQ(Load(nullptr), kNone);
  EXPECT_FALSE(EventLogExists());
}

// Without a password the file is read as an unencrypted database.
TEST_F(EventSettings, NoPasswordReadsAnUnkeyedFile) {
  WriteEventSettings(tmp.Path(), "", {{"msgsent", "Y"}});
  EXPECT_EQ(Load(nullptr), (Switches{false, true, false, false}));
  EXPECT_TRUE(EventLogExists());
}

TEST_F(EventSettings, UnreadableFilesTurnNothingOn) {
  struct Case {
    const char* Name;
    std::vector<std::string> Statements;  // empty: a file that is no database
  };
  const std::vector<Case> cases = {
      {"not a database", {}},
      {"no TB_EVENT",
       {"CREATE TABLE TB_EVENTS (event_id TEXT, event_set TEXT)",
        "INSERT INTO TB_EVENTS VALUES ('userlogin', 'Y')"}},
      {"no event_set column",
       {"CREATE TABLE TB_EVENT (event_id TEXT, event_on TEXT)",
        "INSERT INTO TB_EVENT VALUES ('userlogin', 'Y')"}},
      {"no event_id column",
       {"CREATE TABLE TB_EVENT (id TEXT, event_set TEXT)",
        "INSERT INTO TB_EVENT VALUES ('userlogin', 'Y')"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(DatabasePath());
    if (c.Statements.empty())
      WriteFile(DatabasePath(), std::string(4096, 'x'));
    else
      WriteSettingsDatabase(DatabasePath(), kPassword, c.Statements);
    setenv("QUILLET_DB_PASSWORD", kPassword.c_str(), 1);
    form->LoadEventSettings();
    EXPECT_EQ((Switches{GEventChatSent, GEventMsgSent, GEventPollSent, GEventUserLogin}), kNone);
  }
  form->StartLogThreads();
  EXPECT_FALSE(EventLogExists());
}

// A read that fails part way keeps the switches of the rows read before it,
// and start-up goes on with them.
TEST_F(EventSettings, FailurePartWayKeepsWhatWasSet) {
  EventRows rows = {{"userlogin", "Y"}};
  for (int i = 0; i < 300; ++i)
    rows.push_back({"filler-" + std::string(60, 'f') + std::to_string(i), "N"});
  rows.push_back({"chatsent", "Y"});
  WriteEventSettings(tmp.Path(), kPassword, rows);
  // Spoil the last page, which holds the last rows.
  std::string bytes = ReadFile(DatabasePath());
  ASSERT_GT(bytes.size(), 8192u);
  for (size_t i = bytes.size() - 512; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(~bytes[i]);
  WriteFile(DatabasePath(), bytes);

  EXPECT_EQ(Load(kPassword.c_str()), (Switches{false, false, false, true}));
  EXPECT_TRUE(EventLogExists());
}

// Both secrets leave the environment at the first read, settings file or not.
TEST_F(EventSettings, SecretsLeaveTheEnvironment) {
  setenv("QUILLET_EVENT_PASSPHRASE", "qzmwkpxe7r", 1);
  Load(kPassword.c_str());
  EXPECT_EQ(std::getenv("QUILLET_DB_PASSWORD"), nullptr);
  EXPECT_EQ(std::getenv("QUILLET_EVENT_PASSPHRASE"), nullptr);
  EXPECT_EQ(Quillet_Common::EncipherText("ABC"), "EA1H");  // the pass phrase was kept
}

}  // namespace
