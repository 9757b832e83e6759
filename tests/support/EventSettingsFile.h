// Event-settings databases as the log manager writes them: SQLCipher files
// keyed with a password, table TB_EVENT (event_id, event_set).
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

}  // namespace testing_support
