#include "Forms.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "Application.h"
#include "TerminalMirror.h"
#include "Text.h"

namespace plat {

void TMemo::Add(const std::string& line) { AddLines({line}); }

void TMemo::AddLines(std::vector<std::string> lines) {
  // Standard output is written by the mirror's own thread: a terminal or a
  // pipe that does not keep up never holds up the main thread.
  StdoutMirror().Add(lines);
  if (FLines.empty())
    FLines.swap(lines);
  else
    FLines.insert(FLines.end(), std::make_move_iterator(lines.begin()),
                  std::make_move_iterator(lines.end()));
}

TForm::~TForm() { DestroyHandle(); }

void TForm::CreateHandle() {
  FChannel.Open(static_cast<HWND>(::getpid()), [this](const TMessage& m) {
    return Application.Send([this, &m] { return WndProc(m); });
  });
}

void TForm::DestroyHandle() {
  FChannel.Close([] { Application.HandleSentMessages(); });
}

HWND TForm::Handle() const { return static_cast<HWND>(::getpid()); }

int64_t TForm::WndProc(const TMessage&) { return 0; }

void SetParent(TForm& child, HWND parent) { child.ParentHandle = parent; }

bool GetDefaultGuiFontObject(LOGFONTA& lf) {
  // The Korean system's default GUI font.
  lf = LOGFONTA{};
  lf.lfHeight = -12;
  lf.lfCharSet = 129;  // HANGEUL_CHARSET
  std::string face = Cp949("굴림");
  std::memcpy(lf.lfFaceName, face.data(), std::min(face.size(), sizeof lf.lfFaceName - 1));
  return true;
}

}  // namespace plat
