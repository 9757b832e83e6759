// Values of a peer's choosing in system-log lines (IDs, names, recipient
// lists, texts), cut to a bounded width so that a line costs the log, its
// buffers and its view about the same whatever a peer sent.
//
// Widths count bytes as the system log writes them, control characters
// escaped: a value of up to kLogValueWidth such bytes is logged whole. A wider
// one shows its first bytes whose written form fits, never half of a
// double-byte CP949 character, then its full length in raw bytes:
// "<first bytes>...(4194304 bytes)".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// How the system log writes a byte (TLogThread::FEscapeControls): a control
// character as "\r", "\n", "\t" or "\xHH", so that a peer's value can
// never break a line or forge one; any other byte as it is. The one rule for
// the writer and for the widths counted here.
constexpr bool IsLogControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

struct TLogEscape {
  char Text[4];
  size_t Size;
};

// The written form of a control character.
constexpr TLogEscape LogEscape(unsigned char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  switch (c) {
    case '\r': return {{'\\', 'r'}, 2};
    case '\n': return {{'\\', 'n'}, 2};
    case '\t': return {{'\\', 't'}, 2};
    default: return {{'\\', 'x', kHex[c >> 4], kHex[c & 15]}, 4};
  }
}

// The most bytes one byte takes as written.
constexpr size_t kLogMaxEscape = sizeof(TLogEscape::Text);

// Where the first control character of text is, or text.size().
size_t FirstLogControl(std::string_view text);
// Appends text to out as the system log writes it.
void AppendLogEscaped(std::string& out, std::string_view text);
// The bytes text takes as the system log writes it.
size_t LogWrittenWidth(std::string_view text);

// Ten recipients of the longest ID a client record carries (20 bytes) with
// their separators come to 209 bytes: ordinary values fit whole.
constexpr size_t kLogValueWidth = 256;
// The most a line's text takes as written, its marker included (the stamp
// and the line end aside). Lines built of cut values rarely come near it; one
// that passes it is cut as one value (see TMainForm::AddSystemLog).
constexpr size_t kLogLineWidth = 1024;

// Appends value to line, cut when it is wider than width as written.
void AppendLogValue(std::string& line, std::string_view value, size_t width = kLogValueWidth);

// line itself when it is at most kLogLineWidth bytes wide as written, else,
// built in cut, its first bytes and their marker within that width.
std::string_view LogLine(std::string_view line, std::string& cut);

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
