/*
 * Turns a date-time into display text by one of two routes: the locale's own date and time texts,
 * or a picture built here and passed to plat::FormatDateTime. Both give empty text for the no-date
 * value and for a date failure they catch.
 */
#include "ZuCalendarUtil.h"

#include <cmath>

#include "platform/Application.h"
#include "platform/Text.h"

namespace ZuCalendarUtil {
namespace {

const std::string& KoreanLongFormat() {
  static const std::string picture = plat::Cp949("yyyy\"년\"MM\"월\"dd\"일\"");
  return picture;
}

const std::string& DateFormatWarning() {
  static const std::string text = plat::Cp949("일자 표현형식이 잘못되었습니다.");
  return text;
}

}  // namespace

plat::TDateTime TimePartOf(plat::TDateTime x) {
  plat::DateTimeParts p = plat::DecodeDateTime(x);
  // Rebuilt from whole decoded fields over the milliseconds of a day: 06:00 gives 21600000 /
  // 86400000 = 0.25.
  return (p.Hour * 3600000.0 + p.Minute * 60000.0 + p.Second * 1000.0 + p.MSec) / 86400000.0;
}

std::string DateTimeToLocaleText(plat::TDateTime x) {
  if (x == plat::kNoDate) return "";
  std::string text;
  plat::DateTimeParts p;
  try {
    p = plat::DecodeDateTime(x);
    text = plat::LocaleDateText(p);
  } catch (const plat::EConvertError&) {
    return "";  // the date call failed: an empty date text
  }
  if (p.Hour != 0 || p.Minute != 0 || p.Second != 0 || p.MSec != 0)
    text += " " + plat::LocaleTimeText(p);
  return text;
}

std::string FormatDateText(bool korean, bool longForm, plat::TDateTime x) {
  if (x == plat::kNoDate) return "";
  if (!korean) return DateTimeToLocaleText(x);
  try {
    return plat::FormatDateTime(BuildDateFormat(longForm), x);
  } catch (const std::exception&) {
    // The box belongs to the main thread; the caller does not wait for it.
    const std::string& warning = DateFormatWarning();
    // The lambda holds its own copy of the text, as it may run after this call has returned.
    plat::Application.Post([warning] { plat::Application.ShowWarning(warning); });
    return "";
  }
}

std::string BuildDateFormat(bool koreanLong) {
  const std::string base = koreanLong ? KoreanLongFormat() : plat::Locale().ShortDateFormat;
  std::string out;
  for (size_t i = 0; i < base.size(); ++i) {
    char c = base[i];
    if (c == 'd' || c == 'M') {
      bool before = i > 0 && base[i - 1] == c;
      bool after = i + 1 < base.size() && base[i + 1] == c;
      // Doubles a letter with no equal neighbour: yyyy-M-d becomes yyyy-MM-dd, while MMM stays as
      // it is. Neighbours are read from base, so a letter added to out never counts as one.
      if (!before && !after) out += c;
    }
    out += c;
  }
  return out;
}

}  // namespace ZuCalendarUtil
