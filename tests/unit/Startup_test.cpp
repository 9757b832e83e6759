// The create handler in process: its steps in order, and where a failing
// step leaves the window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/Application.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "server/Msg_SvrConst.h"
#include "server/Msg_SvrMain.h"
#include "support/ServerProcess.h"
#include "support/TestClient.h"
#include "support/TestHost.h"

using namespace testing_support;

namespace {

// Creates the window in process against a host window and a temporary folder. Application is
// shared by all tests here, so the constructor sets it up anew and each test calls Create itself.
class Startup : public ::testing::Test {
 protected:
  Startup() {
    UseWindowFolder(dir.Path());
    host = std::make_unique<TestHost>();
    plat::SetProgramFolder(dir.Path());
    plat::Application.Initialize();
    plat::Application.Title = "Quillet Message Send Server";
  }
  // The window goes first, while the program folder still names the temporary one; dir, declared
  // first, is destroyed last.
  ~Startup() override {
    form.reset();
    plat::SetProgramFolder("");
  }

  // Creates the window with these settings after the program's path.
  void Create(const std::string& settings) {
    // The settings are nine fields parted by eight commas; Host() fills the seventh, Gateway() the
    // eighth and ninth.
    plat::Application.CommandLine = "/opt/app/msgsvr " + settings;
    // Capture spans only the constructor, where the create handler runs, so errors holds what
    // creation wrote.
    testing::internal::CaptureStderr();
    form = std::make_unique<TMainForm>();
    errors = testing::internal::GetCapturedStderr();
  }
  std::string Host() { return std::to_string(host->Handle()); }
  // No test here listens on this port, so the connection attempt fails, as StepsInOrder reads in
  // the log.
  std::string Gateway() { return "127.0.0.1," + std::to_string(FreePort()); }

  TempDir dir;
  std::unique_ptr<TestHost> host;
  std::unique_ptr<TMainForm> form;
  std::string errors;
};

}  // namespace

TEST_F(Startup, StepsInOrder) {
  Create("x,SVR001,3,10.1.2.3,10.9.9.9,12571," + Host() + "," + Gateway());
  const std::string title(8, ' ');
  // The caption still carries the title set by the fixture, while the application title is already
  // the new one: the caption is built before the title is replaced.
  EXPECT_EQ(form->PA_Title.Caption, title + "Quillet Message Send Server  SEQ : 3");
  EXPECT_EQ(plat::Application.Title, "SVR001_3_10.1.2.3_12571");
  EXPECT_EQ(form->Left, 1200);
  EXPECT_EQ(form->Top, 1200);
  EXPECT_EQ(form->BorderStyle, plat::TBorderStyle::bsNone);
  EXPECT_EQ(form->FServerSeqNo, 3);
  EXPECT_EQ(plat::Application.Tag.load(), host->Handle());
  EXPECT_EQ(plat::Application.ExStyle.load() & plat::WS_EX_TOOLWINDOW, plat::WS_EX_TOOLWINDOW);
  EXPECT_EQ(form->ParentHandle, host->Handle());
  // The notice carries the sequence number and the process id, which tell the host which server
  // started.
  auto created = host->WaitFor(WM_SVR_CREATED);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->WParam, 3);
  EXPECT_EQ(created->LParam, getpid());
  EXPECT_FALSE(form->ME_log.ParentFont);
  EXPECT_EQ(form->ME_log.FontCharset, 129);
  EXPECT_NE(form->FSystemLog.load(), nullptr);
  EXPECT_EQ(form->FEventLog.load(), nullptr);  // every event switch is off
  EXPECT_TRUE(errors.empty()) << errors;
  // The connection failure may reach the log after Create has returned, hence the polling.
  EXPECT_TRUE(WaitUntil([&] {
    auto files = FindFiles(dir.Path() + "Log/System", ".Log");
    return files.size() == 1 && ReadFile(files[0]).find("GateWayConnect Except ") != std::string::npos;
  }));

  form->FormShow();
  EXPECT_FALSE(plat::Application.WindowVisible.load());
}

TEST_F(Startup, BadSequenceNumberStopsAfterTheTitles) {
  // The sequence number is used as plain text in both titles and fails only when it is converted,
  // so the titles show x3 while no later step has run.
  Create("x,S01,x3,127.0.0.1,,12571," + Host() + "," + Gateway());
  EXPECT_EQ(plat::Application.Title, "S01_x3_127.0.0.1_12571");
  EXPECT_EQ(form->PA_Title.Caption, std::string(8, ' ') + "Quillet Message Send Server  SEQ : x3");
  EXPECT_NE(errors.find("'x3' is not a valid integer value"), std::string::npos) << errors;
  EXPECT_EQ(errors.rfind("S01_x3_127.0.0.1_12571: ", 0), 0u) << errors;  // captioned with the title
  EXPECT_EQ(plat::Application.Tag.load(), 0);
  // Nothing is expected, so the test spends the full 200 ms here.
  EXPECT_FALSE(host->WaitFor(WM_SVR_CREATED, std::chrono::milliseconds(200)).has_value());
  EXPECT_EQ(form->FSystemLog.load(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "Log"));
  EXPECT_FALSE(plat::Application.Terminated());  // the window runs on
}

TEST_F(Startup, EmptyHostWindowStopsBeforeTheNotice) {
  // The seventh field is empty. The sequence number is already stored when its conversion fails.
  Create("x,S01,3,127.0.0.1,,12571,," + Gateway());
  EXPECT_EQ(form->FServerSeqNo, 3);
  EXPECT_NE(errors.find("'' is not a valid integer value"), std::string::npos) << errors;
  EXPECT_EQ(form->FSystemLog.load(), nullptr);
  EXPECT_FALSE(plat::Application.Terminated());
}

TEST_F(Startup, BlanksInSettingsAreKept) {
  Create("x, S01,3,127.0.0.1,,12571," + Host() + "," + Gateway());
  EXPECT_EQ(form->FServerId, " S01");
  EXPECT_EQ(plat::Application.Title, " S01_3_127.0.0.1_12571");
  // An assertion, because the next line takes the first element of the list.
  ASSERT_TRUE(WaitUntil([&] { return FindFiles(dir.Path() + "Log/System", ".Log").size() == 1; }));
  std::string file = FindFiles(dir.Path() + "Log/System", ".Log")[0];
  // The blank also reaches the log file's name: seven characters, the leading blank included.
  EXPECT_EQ(file.substr(file.rfind('/') + 1, 7), " S01_3_");
}

TEST_F(Startup, WrongNumberOfCommasEndsTheProgram) {
  // Seven commas, then nine, on either side of the eight that are accepted.
  for (const std::string settings :
       {"S01,3,127.0.0.1,,12571,1,127.0.0.1,6011", "x,S01,3,127.0.0.1,,12571,1,127.0.0.1,6011,9"}) {
    plat::Application.Initialize();
    Create(settings);
    EXPECT_TRUE(plat::Application.Terminated()) << settings;
    EXPECT_EQ(form->FServerId, "") << settings;
    EXPECT_EQ(form->FSystemLog.load(), nullptr);
    // Destroyed before the next round, or Create would build the second window while the first
    // still exists.
    form.reset();
  }
  EXPECT_FALSE(host->WaitFor(WM_SVR_CREATED, std::chrono::milliseconds(100)).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "Log"));
}
