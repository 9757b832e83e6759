/*
 * Converts a local moment between milliseconds since 1970, a TDateTime (days since 1899-12-30, the
 * time of day as the fraction) and calendar parts, and writes the parts as text. DaysFromCivil and
 * CivilFromDays do the calendar arithmetic in integers, one for each direction. Text comes from
 * two picture kinds with different rules: FormatDateTime ignores letter case and reads m as month
 * or minute by context, while LocaleDateText and LocaleTimeText hand case-sensitive letters to
 * FormatPicture. Those two read the shared gLocale, which Locale() lets callers change and
 * ResetLocale restores.
 */
#include "DateTime.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "Text.h"

namespace plat {
namespace {

constexpr int64_t kMsPerDay = 86400000;
// Days from 1899-12-30 to 1970-01-01.
constexpr int64_t kUnixEpochDays = 25569;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so that a leap day comes last: January and February belong to
  // the year before. For 2000-02-29, y becomes 1999, era 4, yoe 399, doy 365 and doe 146096, and
  // the result is day 11016.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing. The last term matters on the era's final day: doe
  // 146096 gives 145999 / 365 = 399, where 146000 would give year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// v in decimal, zero-padded to width characters (the sign counting), as
// "%0*d" would give it. By hand: printf's frame alone would touch more of a
// connection thread's small stack than all else it does.
std::string Pad(int v, int width) {
  const bool negative = v < 0;
  // Negated as unsigned, because the lowest int has no positive counterpart. Pad(-5, 4) gives
  // -005.
  uint32_t u = negative ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  std::string out;
  if (negative) out.push_back('-');
  for (int i = n + (negative ? 1 : 0); i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
  return out;
}

LocaleSettings KoreanLocale() {
  return LocaleSettings{"yyyy-MM-dd", "tt h:mm:ss", Cp949("오전"), Cp949("오후")};
}

LocaleSettings gLocale = KoreanLocale();

// Length of the run of character c (case-insensitive when ci) at i.
size_t RunLength(const std::string& s, size_t i, char c, bool ci) {
  // With ci set, c must be lower case, as only the text's side is folded.
  size_t n = 0;
  auto eq = [&](char x) {
    return ci ? (std::tolower(static_cast<unsigned char>(x)) == c) : x == c;
  };
  while (i + n < s.size() && eq(s[i + n])) ++n;
  return n;
}

}  // namespace

DateTimeParts DecodeLocalMs(LocalMs ms) {
  // Rounds down before 1970 too, so that rest is never negative: -1 gives day -1 and rest
  // 86399999, which is 23:59:59.999 on 1969-12-31.
  int64_t days = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
  int64_t rest = ms - days * kMsPerDay;
  DateTimeParts p;
  CivilFromDays(days, p.Year, p.Month, p.Day);
  p.Hour = static_cast<int>(rest / 3600000);
  p.Minute = static_cast<int>(rest / 60000 % 60);
  p.Second = static_cast<int>(rest / 1000 % 60);
  p.MSec = static_cast<int>(rest % 1000);
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  p.DayOfWeek = static_cast<int>(wd < 0 ? wd + 7 : wd);
  return p;
}

LocalMs EncodeLocalMs(int y, int m, int d, int h, int n, int s, int ms) {
  // No field is checked; an excess hour or minute carries over, so hour 24 is 00:00 of the next
  // day.
  return DaysFromCivil(y, m, d) * kMsPerDay + h * 3600000LL + n * 60000LL + s * 1000LL + ms;
}

TDateTime LocalMsToDateTime(LocalMs ms) {
  int64_t days = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
  int64_t rest = ms - days * kMsPerDay;
  // The fraction counts forward from the whole day even for negative days, matching the floor in
  // DecodeDateTime: -0.75 is 06:00 on 1899-12-29.
  return static_cast<double>(days + kUnixEpochDays) + static_cast<double>(rest) / kMsPerDay;
}

DateTimeParts DecodeDateTime(TDateTime dt) {
  // Years 1 to 9999, as the class library accepts them.
  if (!std::isfinite(dt) || dt < -693593.0 || dt >= 2958466.0)
    throw EConvertError("Invalid argument to date encode");
  double whole = std::floor(dt);
  // Rounded, since the fraction is often not exact in binary and truncating could lose a
  // millisecond. A fraction just under 1 can round up to 86400000, a full day, which the next step
  // carries into days.
  int64_t ms = std::llround((dt - whole) * kMsPerDay);
  int64_t days = static_cast<int64_t>(whole);
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    ++days;
  }
  return DecodeLocalMs((days - kUnixEpochDays) * kMsPerDay + ms);
}

TDateTime EncodeDateTime(int y, int m, int d, int h, int n, int s, int ms) {
  return LocalMsToDateTime(EncodeLocalMs(y, m, d, h, n, s, ms));
}

TDateTime Now() { return LocalMsToDateTime(TheClock().NowLocalMs()); }

TDateTime Date() { return std::floor(Now()); }

std::string FormatDateTime(const std::string& picture, TDateTime dt) {
  return FormatDateTime(picture, DecodeDateTime(dt));
}

std::string FormatDateTime(const std::string& f, const DateTimeParts& p) {
  std::string out;
  bool afterHour = false;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '"' || c == '\'') {
      size_t end = f.find(c, i + 1);
      // An unclosed quote runs to the end of the picture.
      if (end == std::string::npos) end = f.size();
      out.append(f, i + 1, end - i - 1);
      i = end < f.size() ? end + 1 : end;
      continue;
    }
    size_t n = RunLength(f, i, lc, true);
    switch (lc) {
      case 'y':
        out += n <= 2 ? Pad(p.Year % 100, 2) : Pad(p.Year, 4);
        break;
      case 'm':
        // Minutes only right after an hour, with at most separators or quoted text between: in
        // "yyyy-mm-dd hh:mm" the first mm is the month and the second the minute. Three or more
        // letters always mean the month.
        if (afterHour && n <= 2)
          out += n == 1 ? std::to_string(p.Minute) : Pad(p.Minute, 2);
        else
          out += n == 1 ? std::to_string(p.Month) : Pad(p.Month, 2);
        break;
      case 'd':
        out += n == 1 ? std::to_string(p.Day) : Pad(p.Day, 2);
        break;
      case 'h':
        out += n == 1 ? std::to_string(p.Hour) : Pad(p.Hour, 2);
        afterHour = true;
        i += n;
        continue;
      case 'n':
        out += n == 1 ? std::to_string(p.Minute) : Pad(p.Minute, 2);
        break;
      case 's':
        out += n == 1 ? std::to_string(p.Second) : Pad(p.Second, 2);
        break;
      case 'z':
        out += n < 3 ? std::to_string(p.MSec) : Pad(p.MSec, 3);
        break;
      default:
        out.append(f, i, n);
        i += n;
        continue;  // a separator keeps the hour context for "h:m"
    }
    afterHour = false;
    i += n;
  }
  return out;
}

std::string FormatNow(const std::string& picture) {
  // Goes straight to the parts, so no rounding through a double comes in.
  return FormatDateTime(picture, DecodeLocalMs(TheClock().NowLocalMs()));
}

LocaleSettings& Locale() { return gLocale; }

void ResetLocale() { gLocale = KoreanLocale(); }

namespace {

// Walks a date or time picture of the operating system's kind: text in single
// quotes is copied, and each run of one letter goes to token(letter, length),
// which returns its text (or nullopt to copy the run as it stands).
template <class Token>
std::string FormatPicture(const std::string& f, Token token) {
  std::string out;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c == '\'') {
      size_t end = f.find('\'', i + 1);
      if (end == std::string::npos) end = f.size();
      out.append(f, i + 1, end - i - 1);
      i = end < f.size() ? end + 1 : end;
      continue;
    }
    size_t n = RunLength(f, i, c, false);
    if (auto text = token(c, n))
      out += *text;
    else
      out.append(f, i, n);
    i += n;
  }
  return out;
}

std::string OneOrTwo(int v, size_t n) { return n == 1 ? std::to_string(v) : Pad(v, 2); }

}  // namespace

std::string LocaleDateText(const DateTimeParts& p) {
  return FormatPicture(gLocale.ShortDateFormat, [&](char c, size_t n) -> std::optional<std::string> {
    switch (c) {
      case 'd': return OneOrTwo(p.Day, n);
      case 'M': return OneOrTwo(p.Month, n);
      // For 2005, y gives 5, yy gives 05 and longer runs give 2005.
      case 'y': return n <= 2 ? Pad(p.Year % 100, static_cast<int>(n)) : Pad(p.Year, 4);
      default: return std::nullopt;
    }
  });
}

std::string LocaleTimeText(const DateTimeParts& p) {
  // Hours 0 and 12 both show as 12, and 15 as 3.
  const int h12 = p.Hour % 12 == 0 ? 12 : p.Hour % 12;
  const std::string& ampm = p.Hour < 12 ? gLocale.AmDesignator : gLocale.PmDesignator;
  return FormatPicture(gLocale.TimeFormat, [&](char c, size_t n) -> std::optional<std::string> {
    switch (c) {
      case 'h': return OneOrTwo(h12, n);
      case 'H': return OneOrTwo(p.Hour, n);
      case 'm': return OneOrTwo(p.Minute, n);
      case 's': return OneOrTwo(p.Second, n);
      case 't': return n == 1 ? ampm.substr(0, 1) : ampm;
      default: return std::nullopt;
    }
  });
}

}  // namespace plat
