// Numeric text, separated lists, substring search, date texts, CP949 and the
// class library's integer and trim routines.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "platform/Application.h"
#include "platform/DateTime.h"
#include "platform/Text.h"
#include "shared/ZuCalendarUtil.h"
#include "shared/ZuStringUtils.h"

using plat::Cp949;

namespace {

// ---------------------------------------------------------------- numbers

TEST(IsNumericText, Table) {
  struct Case {
    std::string text;
    bool numeric;
  };
  // The check goes character by character and asks for no well-formed number: a lone sign or E
  // passes, while one blank, letter or slash anywhere fails the text. The text with a zero byte is
  // given its length, since the literal would otherwise end at that byte.
  const std::vector<Case> cases = {
      {"12", true},
      {"-1,234.5", true},
      {"1E5", true},
      {"1e5", true},
      {"+", true},
      {"E", true},
      {"\\1000", true},  // 0x5C: the won sign of the Korean code page
      {"", false},
      {"   ", false},
      {"\t\r\n", false},
      {" 12", false},
      {"12 ", false},
      {"12a", false},
      {"0x1F", false},
      {"1/2", false},
      {std::string("1\0" "2", 3), false},
      {Cp949("１"), false},  // a full-width digit is no digit
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZuStringUtils::IsNumericText(c.text), c.numeric) << '"' << c.text << '"';
}

// Minus one stands for text that fails the character check, so a caller can't tell it from a
// converted "-1" without asking IsNumericText first.
TEST(NumericTextToInt, ConvertsDecimalIntegersAndGivesMinusOneForOtherText) {
  struct Case {
    std::string text;
    int32_t value;
  };
  const std::vector<Case> cases = {
      {"42", 42},
      {"-7", -7},
      {"+5", 5},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"abc", -1},
      {"", -1},
      {"   ", -1},
      {" 1", -1},  // a blank is no numeric character
      {"0x10", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZuStringUtils::NumericTextToInt(c.text), c.value) << '"' << c.text << '"';
}

// These pass the character check and fail only in the conversion, so they raise instead of giving
// -1. The last two lie one beyond either end of the 32-bit range.
TEST(NumericTextToInt, NumericButNotAnIntegerRaisesConvertError) {
  for (const std::string text :
       {"1.5", "1,000", "+", "-", "1E3", "E", "\\1000", "1-2", "2147483648", "-2147483649"})
    EXPECT_THROW(ZuStringUtils::NumericTextToInt(text), plat::EConvertError) << '"' << text << '"';
}

// ---------------------------------------------------------------- TextPos

TEST(TextPos, Table) {
  struct Case {
    std::string what, in;
    int32_t pos;
  };
  // Positions count from 1, and 0 means not found. An empty search text is found at 1, except in
  // an empty text. Korean text is counted in bytes: four digits and a two-byte character make 6,
  // two more such groups of four and two digits bring it to 12, so the last character starts at
  // 13.
  const std::vector<Case> cases = {
      {"lo", "hello", 4},
      {"xyz", "hello", 0},
      {"LO", "hello", 0},
      {"", "hello", 1},
      {"a", "", 0},
      {"", "", 0},
      {"h", "hello", 1},
      {"o", "hello", 5},
      {"hello", "hello", 1},
      {"hellos", "hello", 0},
      {"lo!", "hello", 0},  // a match may not run past the end
      {"l", "hello", 3},    // the first match
      {"|", "ab||c", 3},
      {Cp949("일"), Cp949("2026년12월15일"), 13},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZuStringUtils::TextPos(c.what, c.in), c.pos)
        << '"' << c.what << "\" in \"" << c.in << '"';
}

// ---------------------------------------------------------------- GetToken

struct TokenCase {
  std::string text, sep;
  // Counts from 1; 0 asks for the whole list with its closing separator, and an index outside the
  // list gives the empty text.
  int32_t index;
  // Gives the number of fields, as text, in place of a field.
  bool countOnly;
  std::string expected;
};

TEST(GetToken, Table) {
  // A list whose last character is not the separator gets one appended, and then each separator
  // closes one field. So "10|20" would count 2 just as "10|20|" does, the empty text becomes "|"
  // with one empty field, and "a||b" has an empty second field. With "::" the text "a::b::" grows
  // to "a::b::::", which gives the third, empty field.
  const std::vector<TokenCase> cases = {
      {"10|20|30|40", "|", 0, true, "4"},
      {"10|20|30|40", "|", 9, true, "4"},  // count only ignores the index
      {"10|20|30|40", "|", 1, false, "10"},
      {"10|20|30|40", "|", 2, false, "20"},
      {"10|20|30|40", "|", 4, false, "40"},
      {"10|20|30|40", "|", 5, false, ""},
      {"10|20|30|40", "|", 0, false, "10|20|30|40|"},
      {"10|20|30|40", "|", -1, false, ""},
      {"10|20|", "|", 0, true, "2"},
      {"10|20|", "|", 0, false, "10|20|"},  // nothing appended
      {"10|20|", "|", 2, false, "20"},
      {"10|20|", "|", 3, false, ""},
      {"", "|", 0, true, "1"},
      {"", "|", 1, false, ""},
      {"", "|", 0, false, "|"},
      {"a||b", "|", 0, true, "3"},
      {"a||b", "|", 2, false, ""},
      {"a||b", "|", 3, false, "b"},
      {"|", "|", 0, true, "1"},
      {"a|b|a", "|", 3, false, "a"},
      {" 1 | 2 ", "|", 2, false, " 2 "},  // fields are not trimmed
      {"1,2", "|", 1, false, "1,2"},
      // A separator of several characters never equals the last character,
      // so it is appended even after a closing one.
      {"a::b::", "::", 0, true, "3"},
      {"a::b::", "::", 2, false, "b"},
      {"a::b::", "::", 3, false, ""},
      {"a::b", "::", 0, false, "a::b::"},
  };
  for (const TokenCase& c : cases)
    EXPECT_EQ(ZuStringUtils::GetToken(c.text, c.sep, c.index, c.countOnly), c.expected)
        << '"' << c.text << "\" sep \"" << c.sep << "\" index " << c.index
        << (c.countOnly ? " count" : "");
}

// The field count is one byte and the fields have 256 places.
TEST(GetToken, CountWrapsAtTheTwoHundredFiftySixthField) {
  // Builds f1|f2|...|fn without a closing separator, so each field's text tells its own number.
  auto fields = [](int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "f" + std::to_string(i) + (i < n ? "|" : "");
    return s;
  };
  const std::string f255 = fields(255), f256 = fields(256), f257 = fields(257);
  // 255 is the largest count that one byte holds; the list still behaves normally.
  EXPECT_EQ(ZuStringUtils::GetToken(f255, "|", 0, true), "255");
  EXPECT_EQ(ZuStringUtils::GetToken(f255, "|", 255, false), "f255");

  // 256 wraps to 0, so even field 1 lies past the count and comes back empty. Index 0 doesn't
  // depend on the count and still gives the whole text.
  EXPECT_EQ(ZuStringUtils::GetToken(f256, "|", 0, true), "0");
  EXPECT_EQ(ZuStringUtils::GetToken(f256, "|", 1, false), "");
  EXPECT_EQ(ZuStringUtils::GetToken(f256, "|", 0, false), f256 + "|");

  // 257 wraps to 1, and the last field lands in the place of the first: index 1 gives f257, and
  // index 2 is already past the count.
  EXPECT_EQ(ZuStringUtils::GetToken(f257, "|", 0, true), "1");
  EXPECT_EQ(ZuStringUtils::GetToken(f257, "|", 1, false), "f257");
  EXPECT_EQ(ZuStringUtils::GetToken(f257, "|", 2, false), "");
}

// ---------------------------------------------------------------- dates

// The program's locale is Korean; some tests swap the short date picture.
class DateHelpers : public ::testing::Test {
 protected:
  // The locale is shared by the whole process. It is reset on both sides, so a picture set by one
  // test reaches neither the next test nor the other suites.
  void SetUp() override { plat::ResetLocale(); }
  void TearDown() override { plat::ResetLocale(); }
};

TEST_F(DateHelpers, TimePartOfDropsTheDate) {
  struct Case {
    plat::TDateTime x;
    int h, n, s, ms;
  };
  // A date-time counts days, with the time of day as the fraction. The 1899 case is day zero,
  // where the value is the fraction alone: 18 hours are 0.75.
  const std::vector<Case> cases = {
      {plat::EncodeDateTime(2026, 12, 15), 0, 0, 0, 0},
      {plat::EncodeDateTime(2026, 12, 15, 15, 30), 15, 30, 0, 0},
      {plat::EncodeDateTime(2026, 12, 15, 6, 0, 0, 1), 6, 0, 0, 1},
      {plat::EncodeDateTime(2026, 12, 15, 23, 59, 59, 999), 23, 59, 59, 999},
      {plat::EncodeDateTime(1899, 12, 30, 18), 18, 0, 0, 0},
      {plat::EncodeDateTime(2000, 2, 29, 12), 12, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Milliseconds since midnight over the milliseconds of a day: 15:30 is 55,800,000 /
    // 86,400,000, about 0.6458.
    double expected = (c.h * 3600000.0 + c.n * 60000.0 + c.s * 1000.0 + c.ms) / 86400000.0;
    // The fraction loses digits to the day number in front of it, so equality would be too strict.
    // The tolerance of 1e-9 day is under a tenth of a millisecond and still tells apart times one
    // millisecond apart.
    EXPECT_NEAR(ZuCalendarUtil::TimePartOf(c.x), expected, 1e-9) << c.x;
  }
  // Midnight is a whole number of days, which a double holds exactly, so here the result must be
  // exactly zero.
  EXPECT_EQ(ZuCalendarUtil::TimePartOf(plat::EncodeDateTime(2026, 12, 15)), 0.0);
}

TEST_F(DateHelpers, DateTimeToLocaleTextInTheKoreanLocale) {
  const std::string am = Cp949("오전"), pm = Cp949("오후");
  struct Case {
    plat::TDateTime x;
    std::string expected;
  };
  // The time is left out only at exact midnight: one millisecond later it appears, though its
  // seconds still read 12:00:00. Hours run on a twelve-hour clock without a leading zero, so 0 and
  // 12 both show as 12 and only the morning or afternoon word parts them.
  const std::vector<Case> cases = {
      {plat::EncodeDateTime(2026, 12, 15), "2026-12-15"},  // midnight: the date alone
      {plat::EncodeDateTime(2026, 1, 5), "2026-01-05"},
      {plat::EncodeDateTime(2026, 12, 15, 15, 30), "2026-12-15 " + pm + " 3:30:00"},
      {plat::EncodeDateTime(2026, 12, 15, 9, 5, 7), "2026-12-15 " + am + " 9:05:07"},
      {plat::EncodeDateTime(2026, 12, 15, 0, 0, 1), "2026-12-15 " + am + " 12:00:01"},
      {plat::EncodeDateTime(2026, 12, 15, 12, 0, 0), "2026-12-15 " + pm + " 12:00:00"},
      {plat::EncodeDateTime(2026, 12, 15, 23, 59, 59), "2026-12-15 " + pm + " 11:59:59"},
      {plat::EncodeDateTime(2026, 12, 15, 0, 0, 0, 1), "2026-12-15 " + am + " 12:00:00"},
      {plat::kNoDate, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZuCalendarUtil::DateTimeToLocaleText(c.x), c.expected) << c.x;
}

TEST_F(DateHelpers, KoreanLongDateIsFourteenCp949Bytes) {
  const std::string expected = Cp949("2026년12월15일");
  // Four digits, twice two digits and three characters of two bytes: 4 + 4 + 6 = 14.
  ASSERT_EQ(expected.size(), 14u);
  EXPECT_EQ(ZuCalendarUtil::FormatDateText(true, true, plat::EncodeDateTime(2026, 12, 15)),
            expected);
  // The time of day does not show, and the locale's short date does not matter.
  plat::Locale().ShortDateFormat = "M/d/yyyy";
  EXPECT_EQ(ZuCalendarUtil::FormatDateText(true, true, plat::EncodeDateTime(2026, 12, 15, 15, 30)),
            expected);
  // Month and day are padded to two digits, which keeps the length at 14 for each four-digit year.
  EXPECT_EQ(ZuCalendarUtil::FormatDateText(true, true, plat::EncodeDateTime(2027, 1, 2)),
            Cp949("2027년01월02일"));
}

TEST_F(DateHelpers, FormatDateTextTable) {
  struct Case {
    std::string shortDate;
    bool korean, longForm;
    plat::TDateTime x;
    std::string expected;
  };
  const std::string pm = Cp949("오후");
  const plat::TDateTime dec15 = plat::EncodeDateTime(2026, 12, 15);
  const plat::TDateTime jan5 = plat::EncodeDateTime(2026, 1, 5);
  // The same picture gives different texts on the two paths: with M/d/yyyy the fifth of January is
  // 01/05/2026 in the Korean short form, which doubles the lone letters, and 1/5/2026 in the
  // locale text, which takes the picture as it stands.
  const std::vector<Case> cases = {
      // Korean short form: the locale's short date with lone d and M doubled.
      {"M/d/yyyy", true, false, dec15, "12/15/2026"},
      {"M/d/yyyy", true, false, jan5, "01/05/2026"},
      {"yyyy-MM-dd", true, false, jan5, "2026-01-05"},
      {"d.M.yy", true, false, jan5, "05.01.26"},
      // Not Korean: the locale text, date and (unless midnight) time; the
      // long form is not used.
      {"yyyy-MM-dd", false, false, dec15, "2026-12-15"},
      {"yyyy-MM-dd", false, true, dec15, "2026-12-15"},
      {"yyyy-MM-dd", false, true, dec15 + 0.75, "2026-12-15 " + pm + " 6:00:00"},
      {"M/d/yyyy", false, false, jan5, "1/5/2026"},
      // No date at all.
      {"yyyy-MM-dd", true, true, plat::kNoDate, ""},
      {"yyyy-MM-dd", true, false, plat::kNoDate, ""},
      {"yyyy-MM-dd", false, false, plat::kNoDate, ""},
  };
  for (const Case& c : cases) {
    // Set before each call, because the picture is read from the locale at the time of formatting;
    // TearDown restores it.
    plat::Locale().ShortDateFormat = c.shortDate;
    EXPECT_EQ(ZuCalendarUtil::FormatDateText(c.korean, c.longForm, c.x), c.expected)
        << c.shortDate << " korean=" << c.korean << " long=" << c.longForm << " x=" << c.x;
  }
}

// A value that cannot be formatted gives the empty text and a warning box,
// which the main thread shows, also when another thread asked.
TEST_F(DateHelpers, UnformattableDateWarnsOnTheMainThread) {
  plat::Application.Initialize();
  std::string result = "unset";
  // A thousand million days lie far past the year 9999, so the value has no calendar date.
  std::thread worker([&] { result = ZuCalendarUtil::FormatDateText(true, true, 1e9); });
  // The main thread handles no messages until after this join, so a worker that waited for its box
  // to be shown would hang the test here.
  worker.join();
  EXPECT_EQ(result, "");

  ::testing::internal::CaptureStderr();
  // The box is shown in this call, on the main thread, and its text goes to the captured error
  // output.
  plat::Application.ProcessMessages();
  std::string shown = ::testing::internal::GetCapturedStderr();
  // Compared with the plain UTF-8 literal, not a Cp949 one: the shown text has been converted.
  EXPECT_NE(shown.find("일자 표현형식이 잘못되었습니다."), std::string::npos) << shown;
  plat::Application.Initialize();
}

TEST_F(DateHelpers, BuildDateFormatDoublesLoneDayAndMonth) {
  struct Case {
    std::string shortDate, expected;
  };
  // Only a d or M without an equal neighbour is doubled. In "Md" both letters stand alone and give
  // "MMdd", while runs such as MM or dddd stay as they are. Case matters: small m and capital D
  // are left alone.
  const std::vector<Case> cases = {
      {"M/d/yyyy", "MM/dd/yyyy"},
      {"yyyy-MM-dd", "yyyy-MM-dd"},
      {"d.M.yy", "dd.MM.yy"},
      {"Md", "MMdd"},
      {"dddd, MMMM yyyy", "dddd, MMMM yyyy"},
      {"yyyy'd'M", "yyyy'dd'MM"},  // quotes are not taken into account
      {"m/d", "m/dd"},             // only the capital M is a month
      {"D/d", "D/dd"},
      {"", ""},
  };
  for (const Case& c : cases) {
    plat::Locale().ShortDateFormat = c.shortDate;
    EXPECT_EQ(ZuCalendarUtil::BuildDateFormat(false), c.expected) << c.shortDate;
  }
  // The Korean long picture has no lone d or M and ignores the locale.
  plat::Locale().ShortDateFormat = "M/d/yyyy";
  // The Korean characters stand in quotes inside the picture, so formatting copies them as text.
  EXPECT_EQ(ZuCalendarUtil::BuildDateFormat(true), Cp949("yyyy\"년\"MM\"월\"dd\"일\""));
}

// ---------------------------------------------------------------- CP949

TEST(Cp949, KoreanTextIsCp949Bytes) {
  // Each Korean character becomes two bytes, while ASCII stays one byte and unchanged.
  EXPECT_EQ(Cp949("ㅇ"), "\xA4\xB7");
  EXPECT_EQ(Cp949("가"), "\xB0\xA1");
  EXPECT_EQ(Cp949("abc 123"), "abc 123");
  EXPECT_EQ(Cp949(""), "");
  // Conversion to CP949 raises for a character it can't express; the way back, tested below, puts
  // a question mark instead.
  EXPECT_THROW(Cp949("\xF0\x9F\x98\x80"), std::runtime_error);  // no CP949 form
}

TEST(Cp949, RoundTripsAndMarksBadBytes) {
  for (const std::string utf8 :
       {"일자 표현형식이 잘못되었습니다.", "AMOUNT DATA,채팅,user1,,d,,", "오전 오후 ㅇ", "plain"})
    EXPECT_EQ(plat::Cp949ToUtf8(Cp949(utf8)), utf8);
  // The literal is split because the hexadecimal escape would otherwise take the b as one more
  // digit.
  EXPECT_EQ(plat::Cp949ToUtf8("a\xFF" "b"), "a?b");
}

// ---------------------------------------------------------------- StrToInt, Trim

TEST(StrToInt, Table) {
  struct Case {
    std::string text;
    int32_t value;
  };
  // Leading blanks are skipped and leading zeros don't matter; both ends of the 32-bit range still
  // convert.
  const std::vector<Case> cases = {
      {"42", 42},
      {"  42", 42},
      {"-7", -7},
      {"+7", 7},
      {"0", 0},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::StrToInt(c.text), c.value) << '"' << c.text << '"';
    // 99 is none of the expected values, so a wrongly returned default would show.
    EXPECT_EQ(plat::StrToIntDef(c.text, 99), c.value) << '"' << c.text << '"';
  }
}

// Blanks are accepted only in front: "  42" converts, while "42 " and a leading tab don't. Values
// one past either end of the range are refused, not wrapped.
TEST(StrToInt, InvalidTextRaisesOrGivesTheDefault) {
  // Decimal only: the class library's hexadecimal forms are no numbers here.
  for (const std::string text : {"", " ", "42 ", "4 2", "1.5", "abc", "12a", "-", "+", "$", "0x",
                                 "2147483648", "-2147483649", "$100000000", "\t42", "$1F", "0x1F",
                                 "0X1f", "-$10", "$3000", "0x10", "$FFFFFFFF"}) {
    EXPECT_THROW(plat::StrToInt(text), plat::EConvertError) << '"' << text << '"';
    EXPECT_EQ(plat::StrToIntDef(text, -5), -5) << '"' << text << '"';
  }
}

TEST(Trim, RemovesCodesUpToBlankAtBothEnds) {
  struct Case {
    std::string text, expected;
  };
  // Control characters go along with blanks, the zero byte included, and inner blanks stay.
  // Cutting by single bytes can't split a Korean character, because neither of its two CP949 bytes
  // is as low as the blank.
  const std::vector<Case> cases = {
      {"  a b  ", "a b"},
      {"\t\r\nx\x01", "x"},
      {"", ""},
      {"   ", ""},
      {std::string("\0a\0", 3), "a"},
      {"\x7F" "a", "\x7F" "a"},  // DEL is above the blank
      {Cp949(" 채팅 "), Cp949("채팅")},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::Trim(c.text), c.expected) << '"' << c.text << '"';
}

}  // namespace
