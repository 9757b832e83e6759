/*
 * Turns event rows into SQL and runs it in a database file, keyed first if a password is given.
 * The statements share one connection, and the first failure ends the run.
 */
#include "EventSettingsFile.h"

#include <sqlite3.h>

#include <stdexcept>

namespace testing_support {

namespace {

// A quote inside the value is doubled, so a'b is written as 'a''b' and cannot end the literal
// early.
std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

}  // namespace

std::vector<std::string> EventTable(const EventRows& rows) {
  std::vector<std::string> out = {"CREATE TABLE TB_EVENT (event_id TEXT, event_set TEXT)"};
  for (const auto& [id, set] : rows)
    out.push_back("INSERT INTO TB_EVENT (event_id, event_set) VALUES (" + Quoted(id) + ", " +
                  Quoted(set) + ")");
  return out;
}

void WriteSettingsDatabase(const std::string& path, const std::string& password,
                           const std::vector<std::string>& statements) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot create " + path);
  }
  std::string failed;
  // The key comes before any statement, because SQLCipher needs it for the first page it reads or
  // writes.
  if (!password.empty() &&
      sqlite3_key(db, password.data(), static_cast<int>(password.size())) != SQLITE_OK)
    failed = "key";
  for (const std::string& sql : statements) {
    if (!failed.empty()) break;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      failed = sql + ": " + sqlite3_errmsg(db);
  }
  // The error text was copied out of the connection beforehand, since sqlite3_errmsg belongs to
  // the handle closed here.
  sqlite3_close(db);
  if (!failed.empty()) throw std::runtime_error("settings database: " + failed);
}

void WriteEventSettings(const std::string& folder, const std::string& password,
                        const EventRows& rows) {
  WriteSettingsDatabase(folder + "ZuLogManagerDB.tdb", password, EventTable(rows));
}

}  // namespace testing_support
