// The cut of a peer's value in a log line: ordinary values whole, wide ones
// cut with their length shown, widths counted as the writer writes them
// (control bytes escaped), never half a CP949 character; the same through
// both ways of building a line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Text.h"
#include "shared/Kv_LogThread.h"
#include "shared/LogValue.h"

namespace {

std::string Repeat(const std::string& unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

std::string Marker(size_t length) { return "...(" + std::to_string(length) + " bytes)"; }

TEST(LogValue, CutTable) {
  struct Case {
    const char* Name;
    std::string Value;
    std::string Shown;
  };
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += std::string(19, 'u') + std::to_string(i) + "|";
  ten.pop_back();  // a summary: the list less its closing "|"
  const std::string ga = plat::Cp949("가");    // B0 A1
  const std::string ddom = plat::Cp949("똠");  // 8C 63: its trail byte is a letter
  ASSERT_EQ(ga.size(), 2u);
  ASSERT_EQ(ddom.size(), 2u);
  const std::string controls = "\x7F" + std::string(4999, '\x01');
  const std::string ones = std::string(100, '\x01');
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"short ID", "user1", "user1"},
      {"20-byte ID", std::string(20, 'i'), std::string(20, 'i')},
      {"ten recipients of 20 bytes", ten, ten},
      {"exactly the width", std::string(256, 'w'), std::string(256, 'w')},
      {"one byte over", std::string(257, 'w'), std::string(256, 'w') + Marker(257)},
      // Written four bytes a byte: 64 of them fill the width.
      {"control bytes", controls, controls.substr(0, 64) + Marker(5000)},
      {"control bytes, fewer than the width", ones, ones.substr(0, 64) + Marker(100)},
      {"control bytes filling the width as written", ones.substr(0, 64), ones.substr(0, 64)},
      {"CR LF ending on the width", std::string(252, 'c') + "\r\n",
       std::string(252, 'c') + "\r\n"},
      {"CR LF straddling the width", std::string(253, 'c') + "\r\n",
       std::string(253, 'c') + "\r" + Marker(255)},
      {"mixed", Repeat("a\x01", 100), Repeat("a\x01", 51) + "a" + Marker(200)},
      {"tab then a long plain run", "\t" + std::string(300, 't'),
       "\t" + std::string(254, 't') + Marker(301)},
      {"double-byte, ending on the width", Repeat(ga, 200), Repeat(ga, 128) + Marker(400)},
      {"double-byte, straddling the width", "a" + Repeat(ga, 200),
       "a" + Repeat(ga, 127) + Marker(401)},
      {"letter trail byte straddling", "a" + Repeat(ddom, 200),
       "a" + Repeat(ddom, 127) + Marker(401)},
      {"double-byte after a control byte, straddling the written width",
       "\x01" "a" + Repeat(ga, 200), "\x01" "a" + Repeat(ga, 125) + Marker(402)},
      // A lead byte before a byte that cannot trail is a byte of its own.
      {"lead byte without trail", Repeat("\xB0\x01", 200),
       Repeat("\xB0\x01", 51) + "\xB0" + Marker(400)},
      {"plain then double-byte at the edge", std::string(255, 'p') + ga + "tail",
       std::string(255, 'p') + Marker(261)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string appended = "Recv ID : ";
    AppendLogValue(appended, c.Value);
    EXPECT_EQ(appended, "Recv ID : " + c.Shown);
    EXPECT_EQ(LogValue(c.Value).View(), c.Shown);
    const std::string prefix = "Recv ID : ";
    EXPECT_EQ(prefix + LogValue(c.Value), "Recv ID : " + c.Shown);
    EXPECT_EQ("Recv ID : " + LogValue(c.Value) + ",", "Recv ID : " + c.Shown + ",");
    // As the writer writes it, what is shown of the value stays within the
    // width, its marker aside.
    std::string written(LogValue(c.Value).View());
    const size_t marker = written == c.Value ? 0 : Marker(c.Value.size()).size();
    TLogThread::EscapeControls(written);
    EXPECT_LE(written.size(), kLogValueWidth + marker);
  }
}

// The scan for control characters, sixteen or eight bytes at a time and then
// one by one, finds each byte value the writer escapes, wherever it stands,
// and the width counted is what the writer writes.
TEST(LogValue, WidthIsWhatTheWriterWrites) {
  int wrong = 0;
  for (const char filler : {'a', '\xFF'}) {
    for (const size_t length : {1, 7, 8, 9, 15, 16, 17, 31, 33, 40}) {
      for (size_t at = 0; at < length; ++at) {
        for (int byte = 0; byte < 256; ++byte) {
          std::string text(length, filler);
          text[at] = static_cast<char>(byte);
          // As the README has it: \r, \n and \t, any other byte below 0x20 and 0x7F
          // as \xHH.
          const bool control = byte < 0x20 || byte == 0x7F;
          const bool named = byte == '\r' || byte == '\n' || byte == '\t';
          const size_t width = length - 1 + (!control ? 1 : named ? 2 : 4);
          std::string written = text;
          TLogThread::EscapeControls(written);
          if (FirstLogControl(text) != (control ? at : length) ||
              LogWrittenWidth(text) != width || written.size() != width)
            ++wrong;
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// The writer escapes what is shown: a cut value of control bytes takes four
// bytes a byte, the marker stays as it is, and the line stays one line.
TEST(LogValue, ControlBytesAreStillEscapedAfterTheCut) {
  std::string line = "o Work : ";
  AppendLogValue(line, std::string(1000, '\x01') + "\r\n");
  TLogThread::EscapeControls(line);
  std::string expected = "o Work : ";
  for (int i = 0; i < 64; ++i) expected += "\\x01";
  EXPECT_EQ(line, expected + Marker(1002));
}

// A line of another's making is cut as one value, its marker within the
// line's width.
TEST(LogValue, WiderCutForWholeLines) {
  const std::string line = "o Work : Send Fail :" + std::string(5000, 'z');
  std::string cut;
  const std::string marker = Marker(line.size());
  EXPECT_EQ(LogLine(line, cut), line.substr(0, kLogLineWidth - marker.size()) + marker);
  EXPECT_EQ(LogLine(line.substr(0, kLogLineWidth), cut), line.substr(0, kLogLineWidth));
}

}  // namespace
