// The terminal mirror of the log view: lines go out in UTF-8 and in order
// from a thread of its own; an output that is not read costs dropped lines,
// counted and reported once it flows again, never a wait of the caller.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>

#include "platform/TerminalMirror.h"
#include "platform/Text.h"
#include "support/ServerProcess.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

class TerminalMirror : public ::testing::Test {
 protected:
  TerminalMirror() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // the smallest pipe: fills at once
  }
  ~TerminalMirror() override {
    mirror.reset();
    if (fds[0] >= 0) ::close(fds[0]);
    ::close(fds[1]);
  }

  // What the pipe holds now.
  std::string Drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Reads until text has come (or a few seconds passed); all that came.
  std::string ReadUntil(const std::string& text) {
    std::string out;
    WaitUntil([&] {
      out += Drain();
      return out.find(text) != std::string::npos;
    });
    return out;
  }

  // Reads until nothing more comes for a while (bounded); all that came.
  std::string DrainUntilQuiet() {
    std::string out;
    auto quietSince = Clock::now();
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() - quietSince < std::chrono::milliseconds(200) && Clock::now() < limit) {
      std::string more = Drain();
      if (!more.empty()) quietSince = Clock::now();
      out += more;
      pollfd p{fds[0], POLLIN, 0};
      ::poll(&p, 1, 10);
    }
    return out;
  }

  int fds[2] = {-1, -1};
  std::unique_ptr<plat::TTerminalMirror> mirror;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0, nl;
  while ((nl = text.find('\n', at)) != std::string::npos) {
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

}  // namespace

TEST_F(TerminalMirror, LinesGoOutInUtf8InTheirOrder) {
  mirror = std::make_unique<plat::TTerminalMirror>(fds[1], 1 << 20);
  mirror->Add({plat::Cp949("o Work : 메시지 수신"), "plain"});
  mirror->Add({"a\xFF" "b", plat::Cp949("ㅇ GateWay Error")});  // no CP949 form: '?'
  EXPECT_EQ(Lines(ReadUntil("GateWay Error\n")),
            (std::vector<std::string>{"o Work : 메시지 수신", "plain", "a?b", "ㅇ GateWay Error"}));
}

TEST_F(TerminalMirror, UnreadOutputDropsLinesWithoutWaitingAndSaysHowManyOnceItFlows) {
  mirror = std::make_unique<plat::TTerminalMirror>(fds[1], 2048);
  constexpr int kLines = 3000;
  const auto start = Clock::now();
  for (int i = 0; i < kLines; ++i)
    mirror->Add({"line " + std::to_string(i) + " " + std::string(60, 'x')});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));  // the pipe is long full by now

  // The reader comes back: the lines kept come out, then a new line comes
  // after the count of those that were dropped.
  std::string out = DrainUntilQuiet();
  EXPECT_EQ(out.find("line " + std::to_string(kLines - 1) + " "), std::string::npos);  // dropped
  mirror->Add({"after"});
  out += ReadUntil("after\n");
  std::vector<std::string> lines = Lines(out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "after");
  const std::regex noticeForm(
      R"(-- (\d+) log lines dropped from the terminal \(the log file keeps them\) --)");
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], noticeForm)) << lines[lines.size() - 2];
  // Every line either came, in its order, or was counted.
  size_t shown = 0, dropped = 0;
  int previous = -1;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_match(lines[i], m, noticeForm)) {
      dropped += std::stoul(m[1]);
      continue;
    }
    ASSERT_EQ(lines[i].rfind("line ", 0), 0u) << lines[i];
    const int number = std::stoi(lines[i].substr(5));
    EXPECT_GT(number, previous);
    previous = number;
    ++shown;
  }
  EXPECT_GT(shown, 0u);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(shown + dropped, static_cast<size_t>(kLines));
}

TEST_F(TerminalMirror, EndsPromptlyWhenNobodyReadsOrTheReaderIsGone) {
  mirror = std::make_unique<plat::TTerminalMirror>(fds[1], 1 << 20);
  for (int i = 0; i < 1000; ++i) mirror->Add({std::string(100, 'y')});
  auto start = Clock::now();
  mirror.reset();  // the pipe is full and stays unread
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));

  // A reader that has gone: the lines are dropped, nothing waits, nothing
  // ends the process.
  ::close(fds[0]);
  fds[0] = -1;
  mirror = std::make_unique<plat::TTerminalMirror>(fds[1], 1 << 20);
  start = Clock::now();
  for (int i = 0; i < 1000; ++i) mirror->Add({std::string(100, 'z')});
  mirror.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}
