// Event settings and event records.
#include "Msg_SvrMain.h"
#include "platform/Files.h"

void TMainForm::LoadEventSettings() {
  const std::string path = plat::ProgramFolder() + "ZuLogManagerDB.tdb";
  if (!plat::FileExists(path)) return;  // no settings: every switch stays off
  // Reading the settings database is not built yet: the switches stay off.
}

void TMainForm::EventUserLogin(TIdPeerThread&) {
  if (!GEventUserLogin) return;
}

void TMainForm::EventMsgSent(TIdPeerThread&, const uint8_t*, size_t) {
  if (!GEventMsgSent) return;
}

void TMainForm::EventPollSent(TIdPeerThread&, const uint8_t*, size_t) {
  if (!GEventPollSent) return;
}

void TMainForm::EventChatSent(TIdPeerThread&, const uint8_t*, size_t) {
  if (!GEventChatSent) return;
}
