// The two log writers and the methods through which every thread logs.
//
// A writer reference is set once its writer runs and cleared by the writer's
// end notification. A caller that read the reference just before it was
// cleared still reaches a valid object: writer objects are kept until the
// program ends (see TIdThread), and a line queued to an ended writer is
// simply never written.
#include "Msg_SvrMain.h"
#include "platform/Files.h"
#include "platform/Text.h"

TLogThread* TMainForm::NewLogThread(const std::string& prefix, const std::string& dir,
                                    plat::TMemo* memo, bool stamp,
                                    std::atomic<TLogThread*>& reference) {
  auto* writer = new TLogThread(true);
  writer->FFileNo = plat::StrToInt(FServerSeq);
  writer->FFilePrefix = prefix;
  writer->FInterval = 500;
  writer->FLogDir = dir;
  writer->FMemo = memo;
  writer->FStampLines = stamp;
  // The system log (the stamped one) shows control characters that peers
  // sent escaped; event records carry their values unchanged.
  writer->FEscapeControls = stamp;
  try {
    writer->OpenLogFile();
  } catch (...) {
    delete writer;  // never started: discarded, its reference stays nil
    throw;
  }
  writer->FreeOnTerminate = true;
  writer->OnTerminate = [&reference](plat::TIdThread& t) {
    TLogThread* self = static_cast<TLogThread*>(&t);
    reference.compare_exchange_strong(self, nullptr);
  };
  writer->Start();
  reference.store(writer, std::memory_order_release);
  return writer;
}

void TMainForm::StartLogThreads() {
  const std::string folder = plat::ProgramFolder();
  NewLogThread(FServerId, folder + "Log/System", &ME_log, true, FSystemLog);
  if (!GEventChatSent && !GEventMsgSent && !GEventPollSent && !GEventUserLogin) return;
  std::string prefix = "KvU" + (FServerId.size() > 3 ? FServerId.substr(3) : std::string());
  NewLogThread(prefix, folder + "Log/User", nullptr, false, FEventLog);
}

void TMainForm::StopLogThreads() {
  try {
    if (TLogThread* system = FSystemLog.load()) system->Terminate();
    if (GEventChatSent || GEventMsgSent || GEventPollSent || GEventUserLogin)
      if (TLogThread* events = FEventLog.load()) events->Terminate();
  } catch (...) {
  }
}

void TMainForm::AddSystemLog(const std::string& line) {
  try {
    if (TLogThread* writer = FSystemLog.load(std::memory_order_acquire)) writer->AddLog(line);
  } catch (...) {
  }
}

void TMainForm::AddEventLog(const std::string& record) {
  try {
    if (TLogThread* writer = FEventLog.load(std::memory_order_acquire)) writer->AddLog(record);
  } catch (...) {
  }
}

void TMainForm::LogAmountData(const std::string& kind, const std::string& userId,
                              const std::string& /*unused*/, const std::string& detail,
                              const std::string& address) {
  try {
    AddSystemLog("AMOUNT DATA," + plat::Trim(kind) + "," + plat::Trim(userId) + ",," +
                 plat::Trim(detail) + "," + plat::Trim(address) + ",");
  } catch (...) {
  }
}
