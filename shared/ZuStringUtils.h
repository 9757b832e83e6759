// Numeric text, separated lists and substring search, on 8-bit text.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace ZuStringUtils {

// True when the text is not blank and every character is one of
// + , - . 0-9 E e or 0x5C.
bool IsNumericText(const std::string& s);
// The text as a decimal integer when IsNumericText holds (raising
// plat::EConvertError when it is no such integer); -1 otherwise.
int32_t NumericTextToInt(const std::string& s);
// Field `index` (1-based) of the text split at `separator`; index 0 gives the
// whole text with a closing separator; countOnly gives the field count. The
// count is kept in one byte and the fields in 256 places.
std::string GetToken(const std::string& s, const std::string& separator, int32_t index,
                     bool countOnly);
// 1-based position of `what` in `s`, byte for byte; 0 when absent.
int32_t TextPos(const std::string& what, const std::string& s);

}  // namespace ZuStringUtils
