/*
 * Checks text for numeric characters and splits lists byte by byte. Splitting rests on TextPos:
 * GetToken closes the text with a separator, then cuts one field off the front per match until
 * none is left.
 */
#include "ZuStringUtils.h"

#include <array>

#include "platform/Text.h"

namespace ZuStringUtils {
namespace {

bool IsNumericChar(unsigned char c) {
  return c == '+' || c == ',' || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 'E' ||
         c == 'e' || c == 0x5C;
}

}  // namespace

bool IsNumericText(const std::string& s) {
  if (plat::Trim(s).empty()) return false;
  // Order is not checked, so "1-2" passes; a blank beside digits is refused.
  for (unsigned char c : s)
    if (!IsNumericChar(c)) return false;
  return true;
}

int32_t NumericTextToInt(const std::string& s) {
  return IsNumericText(s) ? plat::DecimalStrToInt(s) : -1;
}

int32_t TextPos(const std::string& what, const std::string& s) {
  // An empty `what` matches at 1, unless s is empty too, which gives 0.
  for (size_t p = 0; p < s.size(); ++p)
    if (s.compare(p, what.size(), what) == 0) return static_cast<int32_t>(p + 1);
  return 0;
}

std::string GetToken(const std::string& s, const std::string& separator, int32_t index,
                     bool countOnly) {
  std::string result = countOnly ? "0" : "";
  // A separator of several characters never equals the last character.
  std::string work = (!s.empty() && s.substr(s.size() - 1) == separator) ? s : s + separator;

  // With "," both "a,b" and "a,b," are split as "a,b," into two fields; an empty s gives one empty
  // field.
  std::array<std::string, 256> fields;
  uint8_t count = 0;  // one byte: the 256th field wraps it to 0
  std::string rest = work;
  for (;;) {
    int32_t pos = TextPos(separator, rest);
    if (pos == 0) break;
    fields[count] = rest.substr(0, static_cast<size_t>(pos - 1));
    ++count;
    rest.erase(0, static_cast<size_t>(pos - 1) + separator.size());
    if (separator.empty()) break;  // an empty separator would match forever
  }

  if (countOnly) return std::to_string(count);
  // An index past the count falls through to result, empty here because countOnly has already
  // returned.
  if (count >= index) {
    if (index == 0) return work;
    if (index > 0) return fields[static_cast<size_t>(index - 1)];
    return "";
  }
  return result;
}

}  // namespace ZuStringUtils
