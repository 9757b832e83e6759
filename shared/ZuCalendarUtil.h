// Date texts: the Korean long date and the locale's formats. Stateless; any
// thread.
#pragma once

#include <string>

#include "platform/DateTime.h"

namespace ZuCalendarUtil {

// The time of day of x (hours to milliseconds), without the date.
plat::TDateTime TimePartOf(plat::TDateTime x);
// The date in the locale's default date format and, unless x is midnight
// exactly, a blank and the time in its default time format; empty for no date.
std::string DateTimeToLocaleText(plat::TDateTime x);
// Korean: x in the Korean long format (2026년12월15일), or the empty text
// after a warning box when it cannot be formatted. Otherwise
// DateTimeToLocaleText(x). Empty for no date.
std::string FormatDateText(bool korean, bool longForm, plat::TDateTime x);
// The Korean long format picture, or the locale's short date picture with
// every lone d and M doubled.
std::string BuildDateFormat(bool koreanLong);

}  // namespace ZuCalendarUtil
