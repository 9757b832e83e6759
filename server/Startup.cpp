// Start-up: the create and first-show handlers and the command line.
#include <cstring>

#include "Msg_SvrConst.h"
#include "Msg_SvrMain.h"
#include "platform/Text.h"

using plat::Application;

// The order matters: the list lock exists before anything else can need it, the settings are
// parsed before they are used, and the log writers start before the gateway connection is made.
void TMainForm::FormCreate() {
  PA_Title.Caption = "        " + Application.Title;
  Left = 1200;
  Top = 1200;
  BorderStyle = plat::TBorderStyle::bsNone;
  GPeerListLock = new plat::TCriticalSection;
  // The server gets the same lock that FindPeer and BroadcastWalk take, so both sides guard one
  // list with one lock.
  TCP_MsgServer.ListGuard = GPeerListLock;
  FFirstShow = true;
  FClosing.store(false);
  FReconnected.store(false);
  FStopReconnect.store(false);

  // A refused command line ends here, before a window handle, log thread or gateway connection is
  // made.
  if (!ParseCommandLine()) {
    Application.Terminate();
    return;
  }

  // The caption was built from the earlier title, so it keeps that text while the application
  // title changes.
  Application.Title = FServerId + "_" + FServerSeq + "_" + FListenIp + "_" + FListenPort;
  PA_Title.Caption = PA_Title.Caption + "  SEQ : " + FServerSeq;
  FServerSeqNo = plat::StrToInt(FServerSeq);
  if (!FHostWnd.empty()) Application.Tag.store(plat::StrToInt(FHostWnd));

  // No task-bar button for the application window; the main window lives
  // inside the host's.
  Application.ExStyle.store(Application.ExStyle.load() | plat::WS_EX_TOOLWINDOW);
  plat::SetParent(*this, plat::StrToInt(FHostWnd));

  CreateHandle();
  // Tells the host window, whose handle is in Tag, this window's handle; that is why CreateHandle
  // comes first.
  plat::SendMessage(Application.Tag.load(), WM_SVR_CREATED, plat::StrToInt(FServerSeq), Handle());

  plat::LOGFONTA font;
  if (plat::GetDefaultGuiFontObject(font)) {
    ME_log.ParentFont = false;
    ME_log.FontCharset = font.lfCharSet;
    // The face name is bounded to 32 bytes because it need not end in a NUL when it fills its
    // array.
    ME_log.FontName = std::string(font.lfFaceName, strnlen(font.lfFaceName, 32));
  }

  // Cleared before the settings are loaded, so a flag that loading leaves alone stays off.
  GEventChatSent = false;
  GEventMsgSent = false;
  GEventPollSent = false;
  GEventUserLogin = false;
  LoadEventSettings();

  StartLogThreads();
  GateWayConnect();
}

void TMainForm::FormShow() {
  // Only the first show hides the window; later ones leave its visibility alone.
  if (FFirstShow) {
    FFirstShow = false;
    Application.WindowVisible.store(false);  // ShowWindow(SW_HIDE)
  }
}

bool TMainForm::ParseCommandLine() {
  const std::string& line = Application.CommandLine;
  // Eight commas make nine items: the path and eight settings. A comma within the path would make
  // nine commas and be refused, with no setting touched.
  if (CountSeparators(line, ",") != 8) return false;
  int32_t position = 0;
  int32_t limit = static_cast<int32_t>(line.size());
  std::string item;
  NextToken(line, ",", position, limit, item);  // the program's own path: dropped
  std::string* settings[] = {&FServerId,  &FServerSeq, &FListenIp,    &FAltIp,
                             &FListenPort, &FHostWnd,  &FGateWayHost, &FGateWayPort};
  for (std::string* setting : settings) NextToken(line, ",", position, limit, *setting);
  return true;
}

int32_t TMainForm::CountSeparators(const std::string& text, const std::string& separator) {
  if (separator.size() != 1) return 0;
  size_t n = plat::TrimView(text).size();
  int32_t count = 0;
  for (size_t i = 0; i < n; ++i)
    if (text[i] == separator[0]) ++count;
  return count;
}

// Steps past the separator after each item, so repeated calls walk the text. "a,,b" from 0 gives
// "a" (position 2), "" (3) and "b" (5); calls beyond the end give empty items. A separator that is
// not one character long matches nothing, so the rest up to limit is one item.
void TMainForm::NextToken(const std::string& text, const std::string& separator,
                          int32_t& position, int32_t limit, std::string& item) {
  const int32_t end = std::min<int64_t>(limit, static_cast<int64_t>(text.size()));
  int32_t k = 0;
  if (position >= 0) {
    while (position + k < end &&
           !(separator.size() == 1 && text[static_cast<size_t>(position + k)] == separator[0]))
      ++k;
  }
  if (k > 0) {
    item.assign(text, static_cast<size_t>(position), static_cast<size_t>(k));  // keeps item's room
    position += k + 1;
  } else {
    item.clear();
    position += 1;
  }
}
