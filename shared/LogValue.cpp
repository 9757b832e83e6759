#include "LogValue.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

constexpr std::string_view kOpen = "...(", kClose = " bytes)";

bool IsLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

bool IsTrail(unsigned char c) {
  return (c >= 0x41 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A) || (c >= 0x81 && c <= 0xFE);
}

// How many of value's first bytes (at most width, value being longer) end on
// a character boundary: a lead byte with its trail byte is one character,
// any other byte one of its own. Only values that are cut are walked.
size_t CutPoint(std::string_view value, size_t width) {
  size_t at = 0;
  while (at < width) {
    const bool pair = IsLead(static_cast<unsigned char>(value[at])) && at + 1 < value.size() &&
                      IsTrail(static_cast<unsigned char>(value[at + 1]));
    const size_t next = at + (pair ? 2 : 1);
    if (next > width) break;
    at = next;
  }
  return at;
}

// The marker of a value of length bytes into out (room for 31); its end.
char* PutMarker(char* out, size_t length) {
  out = std::copy(kOpen.begin(), kOpen.end(), out);
  out = std::to_chars(out, out + 20, length).ptr;
  return std::copy(kClose.begin(), kClose.end(), out);
}

}  // namespace

void AppendLogValue(std::string& line, std::string_view value, size_t width) {
  if (value.size() <= width) {
    line.append(value);
    return;
  }
  line.append(value.substr(0, CutPoint(value, width)));
  char marker[32];
  line.append(marker, PutMarker(marker, value.size()));
}

TLogValue::TLogValue(std::string_view value) {
  if (value.size() <= kLogValueWidth) {
    FView = value;
    return;
  }
  const size_t keep = CutPoint(value, kLogValueWidth);
  std::memcpy(FCut, value.data(), keep);
  FView = std::string_view(FCut, static_cast<size_t>(PutMarker(FCut + keep, value.size()) - FCut));
}
