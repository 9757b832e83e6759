#include "Forms.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "Application.h"
#include "TerminalMirror.h"
#include "Text.h"

namespace plat {

void TMemo::Add(const std::string& line) {
  TTextLines one;
  one.Add(line);
  AddLines(one);
}

void TMemo::AddLines(const TTextLines& lines) {
  FLines.Add(lines);
  // Standard output is written by the mirror's own thread: a terminal or a
  // pipe that does not keep up never holds up the main thread.
  StdoutMirror().Add(lines);
}

std::vector<std::string> TMemo::Lines() const {
  std::vector<std::string> lines;
  lines.reserve(FLines.Count());
  for (size_t i = 0; i < FLines.Count(); ++i) lines.emplace_back(FLines[i]);
  return lines;
}

TForm::~TForm() { DestroyHandle(); }

void TForm::CreateHandle() {
  FChannel.Open(static_cast<HWND>(::getpid()), [this](TMessage&& m, THostChannel::TReply reply) {
    Application.Send(
        [this, m = std::move(m), reply] {
          // A message that waited while the window was destroyed finds no
          // window: its caller has been closed without a reply.
          return reply.ChannelClosed() ? 0 : WndProc(m);
        },
        [reply](int64_t result) { reply.Answer(result); });
  });
}

// Messages handed to the main thread and not handled yet are dropped: they
// run on the main thread, as this does, and find the channel closed.
void TForm::DestroyHandle() { FChannel.Close(); }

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
