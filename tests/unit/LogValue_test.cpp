// The cut of a peer's value in a log line: ordinary values whole, long ones
// cut with their length shown, never half a CP949 character, control bytes
// still escaped by the writer; the same through both ways of building a line.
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
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"short ID", "user1", "user1"},
      {"20-byte ID", std::string(20, 'i'), std::string(20, 'i')},
      {"ten recipients of 20 bytes", ten, ten},
      {"exactly the width", std::string(256, 'w'), std::string(256, 'w')},
      {"one byte over", std::string(257, 'w'), std::string(256, 'w') + Marker(257)},
      {"control bytes", controls, controls.substr(0, 256) + Marker(5000)},
      {"double-byte, ending on the width", Repeat(ga, 200), Repeat(ga, 128) + Marker(400)},
      {"double-byte, straddling the width", "a" + Repeat(ga, 200),
       "a" + Repeat(ga, 127) + Marker(401)},
      {"letter trail byte straddling", "a" + Repeat(ddom, 200),
       "a" + Repeat(ddom, 127) + Marker(401)},
      // A lead byte before a byte that cannot trail is a byte of its own.
      {"lead byte without trail", Repeat("\xB0\x01", 200), Repeat("\xB0\x01", 128) + Marker(400)},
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
  }
}

// The writer escapes what is shown: a cut value of control bytes takes four
// bytes a byte, the marker stays as it is, and the line stays one line.
TEST(LogValue, ControlBytesAreStillEscapedAfterTheCut) {
  std::string line = "o Work : ";
  AppendLogValue(line, std::string(1000, '\x01') + "\r\n");
  TLogThread::EscapeControls(line);
  std::string expected = "o Work : ";
  for (int i = 0; i < 256; ++i) expected += "\\x01";
  EXPECT_EQ(line, expected + Marker(1002));
}

// A line of another's making is cut as one value, at the line's width.
TEST(LogValue, WiderCutForWholeLines) {
  const std::string line = "o Work : Send Fail :" + std::string(5000, 'z');
  std::string cut;
  AppendLogValue(cut, line, kLogLineWidth);
  EXPECT_EQ(cut, line.substr(0, kLogLineWidth) + Marker(line.size()));
}

}  // namespace
