// The two log writers and the methods through which every thread logs.
//
// A writer reference is set once its writer runs and cleared by the writer's
// end notification. A caller that read the reference just before it was
// cleared still reaches a valid object: writer objects are kept until the
// program ends (see TIdThread), and a line queued to an ended writer is
// simply never written.
#include <string_view>

#include "Msg_SvrMain.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/TextLines.h"
#include "shared/LogValue.h"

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

namespace {

// A client connection thread's lines, held back while it handles the
// packets its client sent together and handed to the writer in one go (one
// lock instead of one per line), at the latest before the thread waits.
thread_local bool tHoldLines = false;
thread_local plat::TTextLines tHeldLines;

}  // namespace

void TMainForm::HoldSystemLogOnThisThread() { tHoldLines = true; }

void TMainForm::AddSystemLog(const std::string& line) {
  try {
    // Lines built here cut their peers' values and mostly stay below the line
    // width as written; one that passes it (several values of escaped control
    // bytes, or one built elsewhere around a value a peer made huge, an ID of
    // a gateway's list) is cut as one value.
    std::string cut;
    const std::string_view text = LogLine(line, cut);
    if (tHoldLines) {
      tHeldLines.Add(text);
      return;
    }
    if (TLogThread* writer = FSystemLog.load(std::memory_order_acquire)) writer->AddLog(text);
  } catch (...) {
  }
}

void TMainForm::SendHeldSystemLog(bool trim) {
  try {
    // A thread about to wait for its client takes no room for more lines.
    if (TLogThread* writer = FSystemLog.load(std::memory_order_acquire))
      writer->AddLogs(tHeldLines, /*refill=*/!trim);
  } catch (...) {
  }
  // A store that grew past what the writer keeps of a block (a burst held
  // while no writer ran) gives its memory back.
  tHeldLines.ClearAndTrim(trim ? 0 : TLogThread::kMaxSpareBlockBytes);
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
    // Trimmed as views, into a buffer this thread keeps: the line is the one
    // string built, and after the first no allocation.
    using plat::TrimView;
    const std::string_view k = TrimView(kind), u = TrimView(userId), d = TrimView(detail),
                           a = TrimView(address);
    // The detail is a recipient summary, cut already, or fixed-width fields.
    thread_local std::string line;
    line.assign("AMOUNT DATA,").append(k).append(",");
    AppendLogValue(line, u);
    line.append(",,").append(d).append(",").append(a).append(",");
    AddSystemLog(line);
    if (line.capacity() > kLogLineWidth) std::string().swap(line);  // after an unusual one
  } catch (...) {
  }
}
