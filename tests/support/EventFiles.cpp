#include "EventFiles.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "TempDir.h"

namespace testing_support {

namespace {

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
  if (!password.empty() &&
      sqlite3_key(db, password.data(), static_cast<int>(password.size())) != SQLITE_OK)
    failed = "key";
  for (const std::string& sql : statements) {
    if (!failed.empty()) break;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      failed = sql + ": " + sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  if (!failed.empty()) throw std::runtime_error("settings database: " + failed);
}

void WriteEventSettings(const std::string& folder, const std::string& password,
                        const EventRows& rows) {
  WriteSettingsDatabase(folder + "ZuLogManagerDB.tdb", password, EventTable(rows));
}

std::string EventLog(const std::string& folder) {
  std::string all;
  for (const std::string& f : FindFiles(folder + "Log/User", ".Log")) all += ReadFile(f);
  return all;
}

std::vector<std::string> EventRecords(const std::string& log) {
  static const std::string end = "</log>\r\n";
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = log.find(end, from)) != std::string::npos; from = at + end.size())
    out.push_back(log.substr(from, at + end.size() - 2 - from));
  if (from < log.size()) out.push_back(log.substr(from));  // an unclosed tail shows up
  return out;
}

std::string WithoutTime(const std::string& record) {
  const size_t open = record.find("<time>"), close = record.find("</time>");
  if (open == std::string::npos || close == std::string::npos) return record;
  const std::string value = record.substr(open + 6, close - open - 6);
  const bool digits =
      value.size() == 17 && std::all_of(value.begin(), value.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
  return record.substr(0, open + 6) + (digits ? "T" : "<bad time>") + record.substr(close);
}

}  // namespace testing_support
