/*
 * Converts text between UTF-8 and CP949 through iconv, trims it and parses decimal integers. Both
 * conversions share one loop and differ in what they do with a bad sequence: towards CP949 it
 * raises, towards UTF-8 it puts a question mark and goes on. The integer parsers strip their own
 * prefix and leave digits and range to one helper, whose false they turn into EConvertError.
 */
#include "Text.h"

#include <iconv.h>

#include <cerrno>
#include <climits>
#include <stdexcept>

#include "DateTime.h"

namespace plat {
namespace {

// One converter per thread and direction: iconv descriptors keep state.
class Converter {
 public:
  Converter(const char* to, const char* from) : FCd(iconv_open(to, from)) {
    if (FCd == reinterpret_cast<iconv_t>(-1))
      throw std::runtime_error(std::string("iconv_open ") + from + " -> " + to + " failed");
  }
  ~Converter() { iconv_close(FCd); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts in; on an invalid or unconvertible sequence calls onBad(out),
  // skips one input byte and goes on, unless onBad returns false.
  template <class OnBad>
  std::string Run(std::string_view in, OnBad onBad) {
    // Back to the initial state: the thread's converter is reused, and an earlier call may have
    // left by an exception midway.
    iconv(FCd, nullptr, nullptr, nullptr, nullptr);
    std::string out;
    // Only a first guess; E2BIG below doubles it, and iconv has by then moved src past what it
    // converted, so the loop resumes there.
    out.resize(in.size() * 2 + 16);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    size_t used = 0;
    while (srcLeft > 0) {
      char* dst = out.data() + used;
      size_t dstLeft = out.size() - used;
      size_t rc = iconv(FCd, &src, &srcLeft, &dst, &dstLeft);
      used = out.size() - dstLeft;
      if (rc != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
      } else {
        // Also reached for a sequence cut off at the end of the input.
        if (!onBad(out, used)) break;
        ++src;
        --srcLeft;
      }
    }
    out.resize(used);
    return out;
  }

 private:
  iconv_t FCd;
};

}  // namespace

std::string Cp949(std::string_view utf8) {
  thread_local Converter conv("CP949", "UTF-8");
  return conv.Run(utf8, [&](std::string&, size_t&) -> bool {
    throw std::runtime_error("text has no CP949 form: " + std::string(utf8));
  });
}

std::string Cp949ToUtf8(std::string_view cp949) {
  thread_local Converter conv("UTF-8", "CP949");
  return conv.Run(cp949, [](std::string& out, size_t& used) {
    if (out.size() < used + 1) out.resize(used + 16);
    out[used++] = '?';
    return true;
  });
}

std::string_view TrimView(std::string_view s) {
  // The casts keep CP949 bytes from 128 up from counting as negative, and so as blanks. Text of
  // blanks alone gives an empty view.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

namespace {

[[noreturn]] void NotAnInteger(const std::string& s) {
  throw EConvertError("'" + s + "' is not a valid integer value");
}

// Parses decimal digits from i to the end (the sign already read); false on
// any other character, on no digits or outside int32.
bool ParseDigits(const std::string& s, size_t i, bool negative, int32_t& out) {
  if (i >= s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Stops long input before v can overflow, yet lets 2147483648 through, since with a minus it
    // is INT32_MIN; without one the range check below refuses it.
    if (v > static_cast<int64_t>(INT32_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

int32_t StrToInt(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int32_t v;
  if (!ParseDigits(s, i, negative, v)) NotAnInteger(s);
  return v;
}

int32_t StrToIntDef(const std::string& s, int32_t def) {
  try {
    return StrToInt(s);
  } catch (const EConvertError&) {
    return def;
  }
}

// Unlike StrToInt, takes no leading blanks: " 5" raises here and gives 5 there.
int32_t DecimalStrToInt(const std::string& s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int32_t v;
  if (!ParseDigits(s, i, negative, v)) NotAnInteger(s);
  return v;
}

}  // namespace plat
