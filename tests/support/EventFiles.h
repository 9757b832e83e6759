// The event files: settings databases as the log manager writes them
// (SQLCipher files keyed with a password, table TB_EVENT with event_id and
// event_set), and the event log the server writes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using EventRows = std::vector<std::pair<std::string, std::string>>;  // event_id, event_set

// The statements that create TB_EVENT and insert the rows in order.
std::vector<std::string> EventTable(const EventRows& rows);
// Creates the database file at path, keyed with password (none when empty),
// and runs the statements in it; throws on any failure.
void WriteSettingsDatabase(const std::string& path, const std::string& password,
                           const std::vector<std::string>& statements);
// Writes <folder>ZuLogManagerDB.tdb with TB_EVENT holding the rows.
void WriteEventSettings(const std::string& folder, const std::string& password,
                        const EventRows& rows);

// Everything in the event log files under <folder>Log/User, in name order.
std::string EventLog(const std::string& folder);
// The records of an event log text: each up to and with its "</log>", the
// line end behind it dropped (a record may span lines).
std::vector<std::string> EventRecords(const std::string& log);
// The record with its 17-digit time value replaced by "T" ("<bad time>"
// when the value is not 17 digits).
std::string WithoutTime(const std::string& record);
// What the log manager does with enciphered content: Base64 decoding, then
// CFB-8 decryption under two-key triple DES keyed with the MD5 digest of the
// pass phrase, the initial vector eight zero bytes enciphered. "<failed>"
// when the text is no Base64.
std::string DecipherText(const std::string& base64, const std::string& passPhrase);

}  // namespace testing_support
