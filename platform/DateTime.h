// Date-time values as the class library keeps them: days since 30 December
// 1899, the fraction being the time of day. Conversions, the current time and
// the two picture languages: the class library's FormatDateTime and the
// operating system's date and time pictures of the locale.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "Clock.h"

namespace plat {

using TDateTime = double;

// The value that stands for no date at all.
constexpr TDateTime kNoDate = -700000.0;

struct DateTimeParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, MSec = 0;
  int DayOfWeek = 0;  // 0 = Sunday
};

class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raises EConvertError for a value outside years 1 to 9999 or not a number.
DateTimeParts DecodeDateTime(TDateTime dt);
TDateTime EncodeDateTime(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0);
TDateTime LocalMsToDateTime(LocalMs ms);
DateTimeParts DecodeLocalMs(LocalMs ms);
LocalMs EncodeLocalMs(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0);

// Current local date and time, and today's date alone, from TheClock().
TDateTime Now();
TDateTime Date();

// The class library's FormatDateTime: y, yy, yyyy; m, mm (month, or minutes
// right after an hour); d, dd; h, hh; n, nn; s, ss; z, zzz; text in double or
// single quotes copied; letters case-insensitive; anything else copied.
// Raises EConvertError for a value that is no valid date.
std::string FormatDateTime(const std::string& picture, TDateTime dt);
// Same, from already decoded parts (no validity test needed).
std::string FormatDateTime(const std::string& picture, const DateTimeParts& p);
// The current local time in a FormatDateTime picture.
std::string FormatNow(const std::string& picture);

// The locale as the operating system reports it. The program runs in the
// Korean locale; tests may swap the pictures.
struct LocaleSettings {
  std::string ShortDateFormat;  // date picture, also the class library's short date format
  std::string TimeFormat;       // time picture
  std::string AmDesignator;     // CP949
  std::string PmDesignator;     // CP949
};
LocaleSettings& Locale();
void ResetLocale();

// GetDateFormat / GetTimeFormat with the locale's default pictures.
// Date pictures: d dd M MM y yy yyyy, text in single quotes. Time pictures:
// h hh (12-hour) H HH m mm s ss t tt, text in single quotes.
std::string LocaleDateText(const DateTimeParts& p);
std::string LocaleTimeText(const DateTimeParts& p);

}  // namespace plat
