// Windows of the program: a form with its title, bounds, border and parent,
// a title panel, and a memo used as log view. All of it is touched on the
// main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HostChannel.h"
#include "TextLines.h"

namespace plat {

enum class TBorderStyle { bsNone, bsSingle, bsSizeable };

constexpr int32_t GWL_EXSTYLE = -20;
constexpr int32_t WS_EX_TOOLWINDOW = 0x80;
constexpr int SW_HIDE = 0;

class TPanel {
 public:
  std::string Caption;
};

// The log view. Every line it appends is also handed to the terminal mirror
// (StdoutMirror), which writes it to standard output in UTF-8 so that a
// person running the program sees it, and which never makes the view wait.
class TMemo {
 public:
  // What the view keeps of its memory when cleared: a few hundred ordinary
  // lines. More, grown by long lines, goes back.
  static constexpr size_t kKeptBytes = 64u << 10;

  void Clear() { FLines.ClearAndTrim(kKeptBytes); }
  void Add(const std::string& line);
  // Appends several lines, handed to the mirror as one batch.
  void AddLines(const TTextLines& lines);
  // Appends lines that whoever shows them has handed to the mirror already
  // (so that the main thread need not). Main thread.
  void AddMirrored(const TTextLines& lines) { FLines.Add(lines); }
  size_t Count() const { return FLines.Count(); }
  // The memory held for the lines shown.
  size_t Capacity() const { return FLines.Capacity(); }
  // A copy of the lines shown.
  std::vector<std::string> Lines() const;

  bool ParentFont = true;
  int FontCharset = 1;  // DEFAULT_CHARSET
  std::string FontName = "MS Sans Serif";

 private:
  TTextLines FLines;
};

// A top-level window. Its handle is the process ID; creating the handle
// opens its socket in the window directory, and messages sent to it are
// handled by WndProc on the main thread.
class TForm {
 public:
  TForm() = default;
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  // Opens the window's socket. Main thread. Raises EWindowError.
  void CreateHandle();
  // Closes it; messages sent to the window and not yet handled are dropped.
  // Main thread.
  void DestroyHandle();
  HWND Handle() const;

  std::string Caption;
  int Left = 0, Top = 0, Width = 800, Height = 600;
  TBorderStyle BorderStyle = TBorderStyle::bsSizeable;
  HWND ParentHandle = 0;

 protected:
  // A message sent to this window; main thread. The result goes back to the
  // sender.
  virtual int64_t WndProc(const TMessage& m);

 private:
  THostChannel FChannel;
};

// Makes child a child of the window with handle parent (records the handle).
void SetParent(TForm& child, HWND parent);

// Default GUI font as the 8-bit-text LOGFONT the Windows call fills.
struct LOGFONTA {
  int32_t lfHeight = 0;
  uint8_t lfCharSet = 0;
  char lfFaceName[32] = {};
};
// False when no stock font can be read.
bool GetDefaultGuiFontObject(LOGFONTA& lf);

}  // namespace plat
