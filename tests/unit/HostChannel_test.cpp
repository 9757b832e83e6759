// Window messages between processes: requests and replies, a window that
// answers its own messages while it waits or handles another, a window
// destroyed with a message waiting, a window whose queue is full, the window
// folder's checks, a channel out of descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Forms.h"
#include "support/ServerProcess.h"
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
  // Answers in place of twice wParam when set (before the first message).
  std::function<int64_t(const plat::TMessage&)> Answer;

 protected:
  int64_t WndProc(const plat::TMessage& m) override {
    ++Handled;
    OnMainThread = plat::Application.IsMainThread();
    return Answer ? Answer(m) : m.WParam * 2;
  }
};

// True once a message sent to this process's windows waits for the main thread.
bool SentMessageWaits() {
  return WaitUntil([] {
    pollfd pf{plat::Application.SentMessageFd(), POLLIN, 0};
    return ::poll(&pf, 1, 0) == 1;
  });
}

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

// The window handles a message from another thread and asks the host, who
// sends the window a message of its own before answering: the window's
// channel goes on reading while its main thread is busy, so that one is
// handled inside the first and both callers get their answers.
TEST_F(HostChannel, MessageSentWhileTheWindowHandlesAnotherIsHandledToo) {
  RecordingForm form;
  form.CreateHandle();
  TestHost host;
  form.Answer = [&](const plat::TMessage& m) -> int64_t {
    return m.Msg == 5001 ? plat::SendMessage(host.Handle(), 1059, 0, 0) : 7;
  };
  // Bounded: a window that cannot take it fails the test instead of hanging it.
  host.SetReply([&](const plat::TMessage&) -> int64_t {
    auto inner = SendWithin(form.Handle(), 5002, std::chrono::seconds(2));
    return inner ? *inner + 100 : -1;
  });

  std::atomic<int64_t> result{-2};
  std::thread caller([&] {
    result = plat::SendMessage(form.Handle(), 5001, 0, 0);
    plat::Application.Wake();
  });
  plat::Application.ProcessMessagesUntil([&] { return result.load() != -2; }, 10000);
  caller.join();
  EXPECT_EQ(result.load(), 107);
  EXPECT_EQ(form.Handled.load(), 2);
}

// A window destroyed while a message sent to it waits for the main thread:
// its caller is let go without a reply, and the message, handled later,
// finds no window (no handler runs on what is gone).
TEST_F(HostChannel, WindowDestroyedWhileAMessageWaitsLetsTheCallerGo) {
  auto form = std::make_unique<RecordingForm>();
  form->CreateHandle();
  const plat::HWND window = form->Handle();
  auto handled = std::make_shared<std::atomic<int>>(0);
  form->Answer = [handled](const plat::TMessage&) -> int64_t { return ++*handled; };
  std::atomic<bool> done{false};
  std::atomic<int64_t> result{-1};
  std::thread caller([&] {
    result = plat::SendMessage(window, 5000, 4, 0);
    done = true;
  });
  ASSERT_TRUE(SentMessageWaits());
  form.reset();
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, std::chrono::seconds(2)));
  plat::Application.ProcessMessages();
  caller.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(handled->load(), 0);
}

// A window whose listen queue is full is waited for: the send connects once
// there is room and gets its answer, and the main thread answers its own
// window's messages meanwhile.
TEST_F(HostChannel, SendWaitsForRoomInAFullWindowQueue) {
  RecordingForm form;
  form.Answer = [](const plat::TMessage&) -> int64_t { return 5; };
  form.CreateHandle();
  FullWindow host;
  std::optional<int64_t> own;
  bool answered = false;
  std::thread helper([&] {
    own = SendWithin(form.Handle(), 5000, std::chrono::seconds(2));
    host.MakeRoom();
    answered = host.AnswerNext(77, std::chrono::seconds(5));
  });
  EXPECT_EQ(plat::SendMessage(host.Handle(), 1068, 3, 0), 77);
  helper.join();
  EXPECT_EQ(own, std::optional<int64_t>(5)) << "the window went unanswered while the send waited";
  EXPECT_TRUE(answered);
}

// A send that finds no room gives up (0) at the exchange limit and not
// before, or at once when sends are abandoned, without the clock moving.
TEST_F(HostChannel, SendToAFullWindowQueueGivesUp) {
  for (bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandoned" : "at the limit");
    plat::Application.Initialize();
    plat::ScopedManualClock clock(0);
    FullWindow host;
    std::atomic<int64_t> result{-1};
    std::thread sender([&] { result = plat::SendMessage(host.Handle(), 1068, 0, 0); });
    EXPECT_TRUE(clock->WaitForWaiters(1));
    if (abandon) {
      plat::Application.AbandonSends();
    } else {
      clock->Advance(9990);
      EXPECT_TRUE(clock->WaitForWaiters(1)) << "gave up before the limit";
      EXPECT_EQ(result.load(), -1);
      clock->Advance(10);
    }
    EXPECT_TRUE(WaitUntil([&] { return result.load() >= 0; }, std::chrono::seconds(2)));
    // Whatever still waits is let go before the end.
    host.Close();
    clock->EndAllWaits();
    sender.join();
    EXPECT_EQ(result.load(), 0);
  }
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

namespace {

// A raw caller of a window socket that sends its request a little at a time.
int ConnectRaw(plat::HWND h) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = plat::WindowDirectory() + "/" + std::to_string(h);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closed fd within the real-time limit.
bool ClosedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

}  // namespace

TEST_F(HostChannel, TricklingCallerCostsOthersNothing) {
  TestHost host;
  host.SetReply([](const plat::TMessage& m) { return m.WParam + 1; });
  int slow = ConnectRaw(host.Handle());
  ASSERT_GE(slow, 0);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // One byte of a request head every 200 ms, never the whole of it.
    for (int i = 0; i < 20 && !stop.load(); ++i) {
      char b = 0;
      if (::send(slow, &b, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(plat::SendMessage(host.Handle(), 1068, i, 0), i + 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
  stop = true;
  trickle.join();
  ::close(slow);
}

TEST_F(HostChannel, CallerThatDoesNotFinishItsFrameInTimeIsDropped) {
  plat::ScopedManualClock clock(0);
  TestHost host;
  int slow = ConnectRaw(host.Handle());
  ASSERT_GE(slow, 0);
  char part[10] = {};
  ASSERT_EQ(::send(slow, part, sizeof part, MSG_NOSIGNAL), 10);
  // Nothing shows when the channel has taken the call: give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // One deadline for the whole frame: bytes arriving meanwhile do not renew it.
  clock->Advance(9000);
  ASSERT_EQ(::send(slow, part, sizeof part, MSG_NOSIGNAL), 10);
  EXPECT_FALSE(ClosedWithin(slow, 300));
  clock->Advance(1001);
  EXPECT_TRUE(ClosedWithin(slow, 2000));
  ::close(slow);
  EXPECT_TRUE(host.Messages().empty());
}

namespace {

// Every descriptor of this process in use, below a lowered soft limit, for
// the life of the object.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &FOld);
    rlimit low = FOld;
    low.rlim_cur = std::min<rlim_t>(FOld.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) FFds.push_back(fd);
  }
  ~DescriptorsUsedUp() { Free(); }
  void Free() {
    for (int fd : FFds) ::close(fd);
    FFds.clear();
    ::setrlimit(RLIMIT_NOFILE, &FOld);
  }

 private:
  rlimit FOld{};
  std::vector<int> FFds;
};

int64_t ProcessCpuUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

// With no descriptor to take a caller with, the channel leaves it waiting in
// the backlog without spinning, and answers it once descriptors are free.
TEST_F(HostChannel, WaitsForADescriptorWithoutSpinning) {
  TestHost host;
  host.SetReply([](const plat::TMessage& m) { return m.WParam + 1; });
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = plat::WindowDirectory() + "/" + std::to_string(host.Handle());
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Made before the table is full; connecting takes no descriptor.
  const int caller = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(caller, 0);
  char request[24] = {};
  request[4] = 6;  // wParam

  DescriptorsUsedUp full;
  ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(caller, request, sizeof request, MSG_NOSIGNAL), 24);
  // Nothing to poll for: the channel's work over a stretch of time is what
  // shows whether it spins.
  const int64_t cpuBefore = ProcessCpuUs();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t cpuUs = ProcessCpuUs() - cpuBefore;
  full.Free();

  pollfd p{caller, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1) << "no answer once descriptors were free";
  unsigned char reply[8] = {};
  ASSERT_EQ(::recv(caller, reply, sizeof reply, MSG_WAITALL), 8);
  EXPECT_EQ(reply[0], 7);
  ::close(caller);
  EXPECT_LT(cpuUs, 50000) << "the channel spun while it found no descriptor";
}
