// Values of a peer's choosing in system-log lines (IDs, names, recipient
// lists, texts), cut to a bounded width so that a line costs the log, its
// buffers and its view about the same whatever a peer sent.
//
// A value of up to kLogValueWidth bytes is logged whole. A longer one shows
// its first bytes, never half of a double-byte CP949 character, then its full
// length: "<first bytes>...(4194304 bytes)". The writer still escapes the
// control characters of what is shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Ten recipients of the longest ID a client record carries (20 bytes) with
// their separators come to 209 bytes: ordinary values fit whole.
constexpr size_t kLogValueWidth = 256;
// No line built of cut values comes near this; a line of another's making
// that passes it is cut as one value (see TMainForm::AddSystemLog).
constexpr size_t kLogLineWidth = 1024;

// Appends value to line, cut when it is longer than width.
void AppendLogValue(std::string& line, std::string_view value, size_t width = kLogValueWidth);

// A value for a line built with +: a view of the value itself when it fits
// (no copy), else its cut form, held inside. Lives for the expression.
class TLogValue {
 public:
  explicit TLogValue(std::string_view value);
  TLogValue(const TLogValue&) = delete;
  TLogValue& operator=(const TLogValue&) = delete;

  std::string_view View() const { return FView; }
  operator std::string_view() const { return FView; }

 private:
  std::string_view FView;
  // The cut form: the first bytes and "...(<up to 20 digits> bytes)".
  char FCut[kLogValueWidth + 32];
};

inline TLogValue LogValue(std::string_view value) { return TLogValue(value); }

inline std::string operator+(std::string_view line, const TLogValue& value) {
  std::string out;
  out.reserve(line.size() + value.View().size());
  out.append(line).append(value.View());
  return out;
}

inline std::string operator+(const std::string& line, const TLogValue& value) {
  return std::string_view(line) + value;
}

inline std::string operator+(const char* line, const TLogValue& value) {
  return std::string_view(line) + value;
}

inline std::string operator+(std::string&& line, const TLogValue& value) {
  line.append(value.View());
  return std::move(line);
}
