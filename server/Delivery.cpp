// The Deliver family: gateway packets handed to the users connected here.
// Thirteen members are one algorithm (Delivery.h) under the rules below.
#include "Delivery.h"

#include "Msg_SvrMain.h"
#include "RecipientPacket.h"

namespace delivery {
namespace {

// Notes have no repack routine of their own: the rule applied to their head.
int32_t RebuildNotes(const uint8_t* src, uint8_t* dst, const std::string& list) {
  // Takes the same three arguments as the Repack members, so the rule can name it in the same
  // column; the layout is fixed here because that call has no place for one.
  return Repack(layouts::Notes, src, dst, list);
}

// File data is read with its list behind the first two parts, so its copies
// put the list there too; the field at 444 travels unchanged and is never
// counted (RepackWriteData would count it and move the list).
int32_t RebuildFileData(const uint8_t* src, uint8_t* dst, const std::string& list) {
  return Repack(layouts::FileData, src, dst, list);
}

using R = TReturn;
using L = TLoopFail;
using F = TReturnFail;

}  // namespace

// Each rule: name, layout, rebuild; skips the stopped, skips the logged out,
// watched, always rebuilt; what it returns; its loop and return failures.
const TDeliverRule IljungData{"ILJUNG_WRITEDATA", &layouts::Iljung, &TMainForm::RepackIljungData,
                              false, false, false, false, R::ListAndSeparator, L::Raise, F::Raise};
// The four flags stand side by side as plain bools, so the compiler accepts them in any order: a
// swapped pair changes who is skipped without an error. Read them against the column list above
// whenever a rule is added or edited.
const TDeliverRule NotesMsg{"NOTES_MSG", &layouts::Notes, &RebuildNotes,
                            false, false, false, false, R::ListAndSeparator, L::Raise, F::Raise};
// Four rules share layouts::LinkMsg, but only this one skips the logged out and is watched. Its
// flags false, true, true, false read: stopped not skipped, logged out skipped, watched, not
// always rebuilt.
const TDeliverRule LinkageMsg{"LINKAGE_MSG", &layouts::LinkMsg, &TMainForm::RepackLinkageMsg,
                              false, true, true, false, R::ListAndSeparator, L::Raise, F::Raise};
// This rule and the next two are the only ones that skip the stopped; they do not skip the logged
// out. The three differ in name and rebuild routine alone, so a change of behaviour meant for all
// of them has to be made three times.
const TDeliverRule HttpMsg{"HTTP_MSG", &layouts::LinkMsg, &TMainForm::RepackHttpMsg,
                           true, false, false, false, R::ListAndSeparator, L::Raise, F::Raise};
const TDeliverRule MssqlMsg{"MSSQL_MSG", &layouts::LinkMsg, &TMainForm::RepackMssqlMsg,
                            true, false, false, false, R::ListAndSeparator, L::Raise, F::Raise};
const TDeliverRule OracleMsg{"ORACLE_MSG", &layouts::LinkMsg, &TMainForm::RepackOracleMsg,
                             true, false, false, false, R::ListAndSeparator, L::Raise, F::Raise};
// Returns the list without the separator and, unlike the rules above, does not raise: a failure in
// the loop is treated as SendFail and a failed return as UndeliveredLine.
const TDeliverRule Msg6001{"MSG_6001", &layouts::Msg6001, &TMainForm::RepackMsg6001,
                           false, true, true, false, R::List, L::SendFail, F::UndeliveredLine};
// Differs from PollSelect in its failed return too, LastIdLine here against UndeliveredLine there,
// so the two poll rules cannot share one failure setting.
const TDeliverRule PollSend{"MSG_POLLSEND", &layouts::PollSend, &TMainForm::RepackPollSend,
                            false, false, false, false, R::List, L::SendFail, F::LastIdLine};
const TDeliverRule PollSelect{"MSG_POLLSELECT", &layouts::PollSelect, &TMainForm::RepackPollSelect,
                              false, false, false, false, R::List, L::SendFail, F::UndeliveredLine};
// The only rule with the SendMessage pair of failure kinds; its flags are those of LinkageMsg.
const TDeliverRule WriteData{"MSG_WRITEDATA", &layouts::WriteData, &TMainForm::RepackWriteData,
                             false, true, true, false, R::List, L::SendMessageFail,
                             F::SendMessageLine};
// Always rebuilt, as is Msg4054 below; for the other rules that flag is false.
const TDeliverRule BoardMessage{"BOARD_READMESSAGE", &layouts::Board,
                                &TMainForm::RepackBoardMessage, false, false, false, true,
                                R::ListAndSeparator, L::SendFail, F::LastIdLine};
const TDeliverRule Msg4054{"MSG_4054", &layouts::Msg4054, &TMainForm::RepackMsg4054,
                           false, false, false, true, R::ListAndSeparator, L::SendFail,
                           F::LastIdLine};
// The only rule whose return kind is Nothing. Its rebuild must stay RebuildFileData, which works
// on the same layout the rule reads with.
const TDeliverRule FileData{"MSG_FILEDATA", &layouts::FileData, &RebuildFileData,
                            false, true, true, false, R::Nothing, L::SendFail, F::Raise};

const TReceiptReturn ReceiptReturn;

// Passes the rule itself along, so the return follows the return columns of the same rule that the
// delivery used. The site lives on the stack and serves this one call.
void TDeliverRule::Send(TMainForm& form, const uint8_t* packet, size_t size,
                        const std::string& ids) const {
  TServerSite site{form};
  ReturnLost(site, *this, packet, size, ids);
}

// Has the parameters of TDeliverRule::Send, but leaves the list of IDs unnamed and unused: the
// receipt is returned from the packet and its size alone.
void TReceiptReturn::Send(TMainForm& form, const uint8_t* packet, size_t size,
                          const std::string&) const {
  TServerSite site{form};
  ReturnReceipt(site, packet, size);
}

}  // namespace delivery

namespace {

// The one way from the members below into the shared algorithm. A cell is passed for exactly the
// four rules marked watched (LinkageMsg, Msg6001, WriteData, FileData) and nullptr for the rest;
// keep flag and argument in step when a rule changes.
void DeliverBy(TMainForm& form, const delivery::TDeliverRule& rule, const uint8_t* packet,
               const TPacketHeader& header, TSuspectCell* cell) {
  TServerSite site{form};
  delivery::Deliver(site, rule, packet, header, cell);
}

}  // namespace

void TMainForm::DeliverIljungData(const uint8_t* packet, const TPacketHeader& header) {
  DeliverBy(*this, delivery::IljungData, packet, header, nullptr);
}

void TMainForm::DeliverNotesMsg(const uint8_t* packet, const TPacketHeader& header) {
  DeliverBy(*this, delivery::NotesMsg, packet, header, nullptr);
}

void TMainForm::DeliverLinkageMsg(const uint8_t* packet, const TPacketHeader& header,
                                  TSuspectCell* cell) {
  DeliverBy(*this, delivery::LinkageMsg, packet, header, cell);
}

void TMainForm::DeliverHttpMsg(const uint8_t* packet, const TPacketHeader& header) {
  DeliverBy(*this, delivery::HttpMsg, packet, header, nullptr);
}

void TMainForm::DeliverMssqlMsg(const uint8_t* packet, const TPacketHeader& header) {
  DeliverBy(*this, delivery::MssqlMsg, packet, header, nullptr);
}

void TMainForm::DeliverOracleMsg(const uint8_t* packet, const TPacketHeader& header) {
  DeliverBy(*this, delivery::OracleMsg, packet, header, nullptr);
}

void TMainForm::DeliverMsg6001(const uint8_t* packet, const TPacketHeader& header,
                               TSuspectCell* cell) {
  DeliverBy(*this, delivery::Msg6001, packet, header, cell);
}

void TMainForm::DeliverPollSend(const uint8_t* packet, const TPacketHeader& header) {
  DeliverBy(*this, delivery::PollSend, packet, header, nullptr);
}

void TMainForm::DeliverPollSelect(const uint8_t* packet, const TPacketHeader& header) {
  DeliverBy(*this, delivery::PollSelect, packet, header, nullptr);
}

void TMainForm::DeliverWriteData(const uint8_t* packet, const TPacketHeader& header,
                                 TSuspectCell* cell) {
  DeliverBy(*this, delivery::WriteData, packet, header, cell);
}

void TMainForm::DeliverBoardMessage(const uint8_t* packet, const TPacketHeader& header) {
  DeliverBy(*this, delivery::BoardMessage, packet, header, nullptr);
}

void TMainForm::DeliverMsg4054(const uint8_t* packet, const TPacketHeader& header) {
  DeliverBy(*this, delivery::Msg4054, packet, header, nullptr);
}

void TMainForm::DeliverFileData(const uint8_t* packet, const TPacketHeader& header,
                                TSuspectCell* cell) {
  DeliverBy(*this, delivery::FileData, packet, header, cell);
}

// Chat has no entry in the rule table: it goes to a routine of its own, so edits to the rules do
// not reach it. The caller's cell is still handed on.
void TMainForm::DeliverChatData(const uint8_t* packet, const TPacketHeader& header,
                                TSuspectCell* cell) {
  TServerSite site{*this};
  delivery::DeliverChat(site, packet, header, cell);
}

// Confirmations also bypass the table and DeliverBy, and take the caller's cell without a watched
// flag to match it.
void TMainForm::DeliverConfirmMsg(const uint8_t* packet, const TPacketHeader& header,
                                  TSuspectCell* cell) {
  TServerSite site{*this};
  delivery::DeliverConfirm(site, packet, header, cell);
}
