/*
 * Consumes the process queue one packet per pass: Run looks at the oldest packet, Dispatch finds
 * its row in a static table and calls the row's handler, and the packet is removed afterwards.
 * Handlers either broadcast the bytes as they came or pass them to a member of the form. An
 * exception in a handler is logged with the row's own text and does not keep the packet in the
 * queue. The reader thread appends to the same queue meanwhile, so FDataList is the state the two
 * share.
 */
#include "GateWayProcessThread.h"

#include <vector>

#include "GateWayobserverThread.h"
#include "Msg_SvrConst.h"
#include "Msg_SvrMain.h"
#include "platform/Text.h"

namespace {

using Handler = void (*)(TMainForm&, const TBytes&, const TPacketHeader&, TSuspectCell*);

// One case of the dispatch table: its codes, the text its exception guard
// logs between two lines of stars, and what it does.
struct DispatchCase {
  std::vector<uint32_t> Codes;
  const char* ExceptText;
  // Set by hand in each row, not computed from ExceptText; a changed text needs its count looked
  // at too.
  size_t Stars;
  Handler Handle;
};

// A broadcast of the packet as it came, when its Size stays within limit.
void BroadcastWithin(TMainForm& form, const TBytes& packet, const TPacketHeader& h,
                     TSuspectCell* cell, uint32_t limit, const char* sizeFailLine) {
  // The limit itself still passes: with 1200, a Size of 1200 is broadcast and 1201 is only logged.
  // Either way the handler returns normally and Run removes the packet.
  if (h.Size > limit) {
    form.AddSystemLog(sizeFailLine);
    return;
  }
  form.BroadcastCopy(packet.data(), static_cast<int32_t>(h.Size), cell);
}

void BuddyChange(TMainForm& form, const TBytes& p, const TPacketHeader& h, TSuspectCell* cell) {
  // 28 bytes as a rule; a longer one goes out whole as long as it fits the
  // broadcast's copy.
  BroadcastWithin(form, p, h, cell, 4096, "o GateWay : ADMIN DB_BUDDYCHANGE Packet Size Fail");
}

void UserData(TMainForm& form, const TBytes& p, const TPacketHeader& h, TSuspectCell* cell) {
  BroadcastWithin(form, p, h, cell, 1200, "o GateWay : ADMIN DB_GET_USERDATA Packet Size Fail");
}

void CurAlias(TMainForm& form, const TBytes& p, const TPacketHeader& h, TSuspectCell* cell) {
  BroadcastWithin(form, p, h, cell, 1024, "o GateWay : ADMIN MSG_CURALIAS Packet Size Fail");
}

void DupUser(TMainForm& form, const TBytes& p, const TPacketHeader& h, TSuspectCell* cell) {
  form.NotifyDuplicateUser(p.data(), h.Size, cell);
}

void PollSend(TMainForm& form, const TBytes& p, const TPacketHeader& h, TSuspectCell*) {
  // The texts are converted once, on the first call, and kept for later packets.
  static const std::string size0 =
      plat::Cp949("o GateWay : ADMIN MSG_POLLSEND 수신 받았습니다. 읽어야 할 자료 크기 : ");
  static const std::string size1 =
      plat::Cp949("o GateWay : ADMIN MSG_POLLSEND 수신 받았습니다. 읽어야 할 자료 크기1 : ");
  static const std::string done = plat::Cp949("o GateWay : ADMIN MSG_POLLSEND 처리 했습니다.");
  form.AddSystemLog(size0 + std::to_string(h.Size));
  form.AddSystemLog(size1 + std::to_string(h.Size));
  // If this throws, the two closing lines are not logged; the guard in Dispatch logs the row's
  // text between stars instead.
  form.DeliverPollSend(p.data(), h);
  form.AddSystemLog(done);
  form.AddSystemLog(done);
}

// A delivery member, with or without the write-marker cell.
template <void (TMainForm::*Member)(const uint8_t*, const TPacketHeader&, TSuspectCell*)>
void Watched(TMainForm& form, const TBytes& p, const TPacketHeader& h, TSuspectCell* cell) {
  (form.*Member)(p.data(), h, cell);
}

// Gives members that take no cell the common Handler signature, so that the table can hold both
// kinds; the cell is dropped here.
template <void (TMainForm::*Member)(const uint8_t*, const TPacketHeader&)>
void Unwatched(TMainForm& form, const TBytes& p, const TPacketHeader& h, TSuspectCell*) {
  (form.*Member)(p.data(), h);
}

// Built on the first call and kept until the program ends, which is why CaseFor may return a
// pointer into it. A further code for an existing case goes into that row's list; a new case needs
// a row of its own.
const std::vector<DispatchCase>& Cases() {
  static const std::vector<DispatchCase> cases = {
      {{DB_BUDDYCHANGE}, "*ADMIN THREAD DB_BUDDYCHANGE Except  *", 38, BuddyChange},
      {{DB_GET_USERDATA, DB_GET_USERDATA_172}, "*ADMIN THREAD DB_GET_USERDATA Except *", 38, UserData},
      {{MSG_WRITEDATA, MSG_WRITEDATA_1012}, "*ADMIN THREAD MSG_WRITEDATA Except   *", 38,
       Watched<&TMainForm::DeliverWriteData>},
      {{MSG_CONFIRMMSG}, "*ADMIN THREAD MSG_CONFIRMMSG Except  *", 38,
       Watched<&TMainForm::DeliverConfirmMsg>},
      {{ILJUNG_WRITEDATA, ILJUNG_WRITEDATA_1027, ILJUNG_WRITEDATA_1029},
       "*ADMIN THREAD ILJUNG_WRITEDATA Except  *", 40, Unwatched<&TMainForm::DeliverIljungData>},
      {{MSG_CURALIAS}, "*ADMIN THREAD MSG_CURALIAS Except  *", 36, CurAlias},
      {{MSG_FILEDATA}, "*ADMIN THREAD MSG_FILEDATA Except  *", 36,
       Watched<&TMainForm::DeliverFileData>},
      {{RESERVEILJUNG_WRITEDATA, RESERVEILJUNG_WRITEDATA_1127, RESERVEILJUNG_WRITEDATA_1129},
       "*ADMIN THREAD RESERVEILJUNG_WRITEDATA Except  *", 47,
       Unwatched<&TMainForm::DeliverIljungData>},
      {{MSG_POLLSEND}, "*ADMIN THREAD MSG_POLLSEND Except    *", 38, PollSend},
      {{MSG_POLLSELECT}, "*ADMIN THREAD MSG_POLLSELECT Except  *", 38,
       Unwatched<&TMainForm::DeliverPollSelect>},
      {{ADMIN_USER_DUP_USER}, "*ADMIN THREAD ADMIN_USER_DUP_USER Except  *", 43, DupUser},
      {{CHAT_DATA, CHAT_DATA_2010}, "*ADMIN THREAD CHAT_DATA Except  *", 33,
       Watched<&TMainForm::DeliverChatData>},
      {{NOTES_MSG}, "*ADMIN THREAD NOTES_MSG Except  *", 33,
       Unwatched<&TMainForm::DeliverNotesMsg>},
      {{MSSQL_MSG}, "*ADMIN THREAD MSSQL_MSG Except  *", 33,
       Unwatched<&TMainForm::DeliverMssqlMsg>},
      {{HTTP_MSG}, "*ADMIN THREAD HTTP_MSG Except  *", 33, Unwatched<&TMainForm::DeliverHttpMsg>},
      {{ORACLE_MSG}, "*ADMIN THREAD ORACLE_MSG Except  *", 33,
       Unwatched<&TMainForm::DeliverOracleMsg>},
      {{LINKAGE_MSG}, "*ADMIN THREAD LINKAGE_MSG Except  *", 33,
       Watched<&TMainForm::DeliverLinkageMsg>},
      {{BOARD_READMESSAGE, BOARD_READMESSAGE_4053, BOARD_READMESSAGE_4055, BOARD_READMESSAGE_4056},
       "*ADMIN THREAD BOARD_READMESSAGE Except  *", 41, Unwatched<&TMainForm::DeliverBoardMessage>},
      {{MSG_4054}, "*ADMIN THREAD NOTES_MSG Except  *", 33, Unwatched<&TMainForm::DeliverMsg4054>},
      // A failure here is logged too, in the words of the others.
      {{MSG_6001}, "*ADMIN THREAD MSG_6001 Except  *", 32, Watched<&TMainForm::DeliverMsg6001>},
  };
  return cases;
}

// Searches row by row and returns the first match, so a code entered in two rows would reach only
// the earlier one. Null means no row has the code, and Dispatch then discards the packet.
const DispatchCase* CaseFor(uint32_t cmd) {
  for (const DispatchCase& c : Cases())
    for (uint32_t code : c.Codes)
      if (code == cmd) return &c;
  return nullptr;
}

void LogStars(TMainForm& form, size_t stars, const std::string& text) {
  form.AddSystemLog(std::string(stars, '*'));
  form.AddSystemLog(text);
  form.AddSystemLog(std::string(stars, '*'));
}

}  // namespace

TGateWayProcessThread::~TGateWayProcessThread() {
  // The order matters: the loop is told to end, then waited for, and only then is the queue
  // cleared by Destroy. This has to happen here, while FDataList and this class's overrides still
  // exist.
  Terminate();
  WaitFor();
  Destroy();
}

void TGateWayProcessThread::BeforeRun() {
  FMainForm->AddSystemLog("o GateWay : GateWayProcessThread Start ");
}

void TGateWayProcessThread::Run() {
  size_t queued = FDataList.Count();
  // The count includes the packet about to be handled, and FLastCmd is still the command of the
  // pass before (0 on the first): with three queued, the line says 3, not 2.
  if (queued > 1)
    FMainForm->AddSystemLog("o GateWay : GW Process : " + std::to_string(FLastCmd) +
                            " remainder : " + std::to_string(queued));
  if (queued == 0) {
    FDataList.WaitForItem(kIdlePassMs, [this] { return Terminated(); });
    return;
  }
  // A reference, not a copy: the packet stays in the queue while it is handled. Appends at the
  // back do not move it, but removing it ends the reference.
  const TBytes& packet = *FDataList.Oldest();
  // Copied out of the packet, because the command is still needed after the block has been
  // released.
  TPacketHeader header = TPacketHeader::Read(packet.data());
  bool removed = Dispatch(packet, header);
  FLastCmd = header.Cmd;
  // A second removal here would throw away the next packet, which nobody has handled yet.
  if (removed) return;
  try {
    FDataList.RemoveOldest();  // removing releases the block
  } catch (const std::exception& e) {
    FMainForm->AddSystemLog(std::string("o GateWay : GateWay Buffer Remove Except : ") + e.what() +
                            " Code : " + std::to_string(header.Cmd));
  }
}

bool TGateWayProcessThread::Dispatch(const TBytes& packet, const TPacketHeader& header) {
  TMainForm& form = *FMainForm;
  const DispatchCase* c = CaseFor(header.Cmd);
  if (!c) {
    try {
      form.AddSystemLog("o GateWay : GateWay Client Read Buffer Error ");
      FDataList.RemoveOldest();
      form.AddSystemLog("o GateWay : GateWay Client Read Buffer Clear ");
    } catch (...) {
      LogStars(form, 36, "*ADMIN THREAD BUFFER CLEAR Except  *");
    }
    // Also true when the removal threw: Run does not try again in this pass, and a packet still in
    // the queue is met again in the next one.
    return true;
  }
  TGateWayobserverThread* observer = form.FGateWayObserverThread.load();
  // Without an observer thread the handlers get a null cell.
  TSuspectCell* cell = observer ? &observer->FSuspectPeer : nullptr;
  try {
    c->Handle(form, packet, header, cell);
  } catch (...) {
    LogStars(form, c->Stars, c->ExceptText);
  }
  // False after a failed handler too, so Run removes the packet and it is not tried a second time.
  return false;
}

void TGateWayProcessThread::AfterRun() {
  FMainForm->AddSystemLog("o GateWay : GateWay Process Destory ");
  TGateWayProcessThread* self = this;
  // Clears the form's pointer only if it still points to this thread; one already set to a
  // successor stays. The exchange overwrites its first argument on failure, hence the local copy.
  // DoDestroy repeats this, harmlessly when it is already done.
  FMainForm->FGateWayProcessThread.compare_exchange_strong(self, nullptr);
}

void TGateWayProcessThread::DoDestroy() {
  FDataList.Clear();
  FMainForm->AddSystemLog("o GateWay : GateWayProcessThread Destory ");
  TGateWayProcessThread* self = this;
  FMainForm->FGateWayProcessThread.compare_exchange_strong(self, nullptr);
}
