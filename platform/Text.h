// Text as the program holds it: 8-bit bytes in Korean code page 949, in
// std::string. The Korean literals of the source (UTF-8) pass through Cp949()
// once; only the terminal mirror converts back to UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

// UTF-8 source text to CP949 bytes. Raises std::runtime_error when a
// character has no CP949 form. Thread-safe; meant for literals, which callers
// keep in static constants.
std::string Cp949(std::string_view utf8);
// CP949 bytes to UTF-8; bytes that are no valid CP949 become '?'.
std::string Cp949ToUtf8(std::string_view cp949);

// The class library's Trim: removes characters of code 0 to 32 at both ends.
std::string Trim(std::string_view s);
// The same part of s, without a copy.
std::string_view TrimView(std::string_view s);

// The class library's StrToInt, for decimal integers only: optional blanks,
// optional sign, decimal digits, nothing behind, within int32. The library's
// hexadecimal forms ($1F, 0x1F) are no numbers here: every number the program
// reads is decimal. Raises EConvertError ("'s' is not a valid integer value")
// otherwise.
int32_t StrToInt(const std::string& s);
// StrToInt, or def when that would raise.
int32_t StrToIntDef(const std::string& s, int32_t def);
// Strictly decimal: optional sign then digits, within int32; raises
// EConvertError otherwise.
int32_t DecimalStrToInt(const std::string& s);

}  // namespace plat
