#include "LogValue.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::string_view kOpen = "...(", kClose = " bytes)";

// Whether any of the eight bytes of w is a control character: a byte below
// 0x20 (its top bits cleared by the subtraction, and it had no top bit) or
// 0x7F (zero after the exclusive or). IsLogControl, eight at a time.
bool AnyControl(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kTops = 0x8080808080808080ull;
  const uint64_t del = w ^ (0x7F * kOnes);
  return (((w - 0x20 * kOnes) & ~w) | ((del - kOnes) & ~del)) & kTops;
}

size_t ByteWidth(unsigned char c) { return IsLogControl(c) ? LogEscape(c).Size : 1; }

// Whether text is at most width bytes wide as written. A text short enough
// to fit were every byte escaped is not read; one with no control character
// is read once, many bytes at a time.
bool Fits(std::string_view text, size_t width) {
  if (text.size() > width) return false;
  if (text.size() <= width / kLogMaxEscape) return true;
  return LogWrittenWidth(text) <= width;
}

bool IsLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

bool IsTrail(unsigned char c) {
  return (c >= 0x41 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A) || (c >= 0x81 && c <= 0xFE);
}

// How many of value's first bytes (value being wider than width) end on a
// character boundary and take at most width bytes as written: a lead byte
// with its trail byte is one character (neither is a control character), any
// other byte one of its own. Only values that are cut are walked.
size_t CutPoint(std::string_view value, size_t width) {
  size_t at = 0, written = 0;
  while (at < value.size()) {
    const auto c = static_cast<unsigned char>(value[at]);
    const bool pair = IsLead(c) && at + 1 < value.size() &&
                      IsTrail(static_cast<unsigned char>(value[at + 1]));
    const size_t w = pair ? 2 : ByteWidth(c);
    if (written + w > width) break;
    written += w;
    at += pair ? 2 : 1;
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

size_t FirstLogControl(std::string_view text) {
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (AnyControl(w)) break;
  }
  for (; i < text.size(); ++i)
    if (IsLogControl(static_cast<unsigned char>(text[i]))) return i;
  return text.size();
}

void AppendLogEscaped(std::string& out, std::string_view text) {
  const size_t first = FirstLogControl(text);
  if (first == text.size()) {
    out.append(text);
    return;
  }
  size_t plain = 0;  // start of the run not yet appended
  for (size_t i = first; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!IsLogControl(c)) continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    const TLogEscape escape = LogEscape(c);
    out.append(escape.Text, escape.Size);
  }
  out.append(text, plain, text.size() - plain);
}

size_t LogWrittenWidth(std::string_view text) {
  size_t at = FirstLogControl(text), width = at;
  for (; at < text.size(); ++at) width += ByteWidth(static_cast<unsigned char>(text[at]));
  return width;
}

void AppendLogValue(std::string& line, std::string_view value, size_t width) {
  if (Fits(value, width)) {
    line.append(value);
    return;
  }
  line.append(value.substr(0, CutPoint(value, width)));
  char marker[32];
  line.append(marker, PutMarker(marker, value.size()));
}

std::string_view LogLine(std::string_view line, std::string& cut) {
  if (Fits(line, kLogLineWidth)) return line;
  char marker[32];
  const size_t markerSize = static_cast<size_t>(PutMarker(marker, line.size()) - marker);
  cut.assign(line.substr(0, CutPoint(line, kLogLineWidth - markerSize)));
  cut.append(marker, markerSize);
  return cut;
}

TLogValue::TLogValue(std::string_view value) {
  if (Fits(value, kLogValueWidth)) {
    FView = value;
    return;
  }
  const size_t keep = CutPoint(value, kLogValueWidth);
  std::memcpy(FCut, value.data(), keep);
  FView = std::string_view(FCut, static_cast<size_t>(PutMarker(FCut + keep, value.size()) - FCut));
}
