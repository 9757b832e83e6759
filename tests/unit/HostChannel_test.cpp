// Window messages between processes: requests and replies, a window that
// answers its own messages while it waits, the window folder's checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/Application.h"
#include "platform/Forms.h"
#include "support/TempDir.h"
#include "support/TestHost.h"

using namespace testing_support;

namespace {

class HostChannel : public ::testing::Test {
 protected:
  HostChannel() {
    UseWindowFolder(dir.Path());
    plat::Application.Initialize();
  }
  TempDir dir;
};

// A window of this process that records what it handles, and on which thread.
class RecordingForm : public plat::TForm {
 public:
  std::atomic<int> Handled{0};
  std::atomic<bool> OnMainThread{false};

 protected:
  int64_t WndProc(const plat::TMessage& m) override {
    ++Handled;
    OnMainThread = plat::Application.IsMainThread();
    return m.WParam * 2;
  }
};

}  // namespace

TEST_F(HostChannel, RequestAndReply) {
  TestHost host;
  host.SetReply([](const plat::TMessage& m) { return m.Msg == plat::WM_COPYDATA ? 42 : 7; });
  EXPECT_EQ(plat::SendMessage(host.Handle(), 1068, 3, 1234), 7);
  std::string data("\x01\x02\x00\x04", 4);
  EXPECT_EQ(plat::SendCopyData(host.Handle(), 0, 1057, data), 42);
  auto messages = host.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Msg, 1068u);
  EXPECT_EQ(messages[0].WParam, 3);
  EXPECT_EQ(messages[0].LParam, 1234);
  EXPECT_EQ(messages[1].Msg, plat::WM_COPYDATA);
  EXPECT_EQ(messages[1].LParam, 1057);
  EXPECT_EQ(messages[1].Data, data);
}

TEST_F(HostChannel, NoWindowAnswersZeroAtOnce) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(plat::SendMessage(424242, 1068, 3, 1), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(HostChannel, WindowAnswersItsOwnMessagesWhileItWaits) {
  RecordingForm form;
  form.CreateHandle();
  TestHost host;
  // The host calls back into our window before it answers us.
  host.SetReply([&](const plat::TMessage&) { return plat::SendMessage(form.Handle(), 5000, 21, 0); });
  EXPECT_EQ(plat::SendMessage(host.Handle(), 1068, 0, 0), 42);
  EXPECT_EQ(form.Handled.load(), 1);
  EXPECT_TRUE(form.OnMainThread.load());

  // From another thread the message is handled on the main thread, in the loop.
  std::atomic<int64_t> result{-1};
  std::thread sender([&] { result = plat::SendMessage(form.Handle(), 5000, 5, 0); });
  while (result.load() < 0) plat::Application.ProcessMessages();
  sender.join();
  EXPECT_EQ(result.load(), 10);
  EXPECT_TRUE(form.OnMainThread.load());
}

TEST_F(HostChannel, WindowFolderThatOthersMayWriteIsRefused) {
  std::string open = dir.Path() + "open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0777);
  ::setenv("QUILLET_WINDOWS", open.c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_THROW(plat::WindowDirectory(), plat::EWindowError);
  EXPECT_EQ(plat::SendMessage(1, 1068, 0, 0), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("refused"), std::string::npos);

  // A missing folder is made, for this user alone.
  std::string fresh = dir.Path() + "fresh";
  ::setenv("QUILLET_WINDOWS", fresh.c_str(), 1);
  EXPECT_EQ(plat::WindowDirectory(), fresh);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}
