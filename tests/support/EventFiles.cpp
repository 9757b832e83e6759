/*
 * Builds keyed settings databases from SQL statements, and reads back what the server logs. On the
 * writing side, rows become statements, which run in order on one SQLite connection that is closed
 * before a failure is thrown. On the reading side, the log files are joined into one text, cut
 * into records and stripped of their changing time, and enciphered content is turned back into
 * plain text for comparison.
 */
#include "EventFiles.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "TempDir.h"

namespace testing_support {

namespace {

// Doubling each quote keeps it inside the SQL literal: it's becomes 'it''s'.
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
    // SQLite usually hands out a handle even when opening fails, so it is closed here too; closing
    // a null handle does nothing.
    sqlite3_close(db);
    throw std::runtime_error("cannot create " + path);
  }
  // The first failure is kept here rather than thrown at once, so that the connection is closed on
  // every path. The key has to be set before the first statement touches the file.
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

std::string DecipherText(const std::string& base64, const std::string& passPhrase) {
  if (base64.size() % 4 != 0) return "<failed>";
  // Four Base64 characters give three bytes, padding included: "QUI=" decodes to 3 bytes, and its
  // one '=' takes the length down to 2.
  std::string bytes(base64.size() / 4 * 3, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(base64.data()),
                                      static_cast<int>(base64.size()));
  if (decoded < 0) return "<failed>";
  // EVP_DecodeBlock keeps the bytes that the padding stands for.
  const size_t pad = base64.empty() ? 0
                                    : (base64.back() == '=') +
                                          (base64.size() > 1 && base64[base64.size() - 2] == '=');
  bytes.resize(static_cast<size_t>(decoded) - pad);

  unsigned char key[24], iv[8], zeros[8] = {};
  unsigned int n = 0;
  EVP_Digest(passPhrase.data(), passPhrase.size(), key, &n, EVP_md5(), nullptr);
  // MD5 fills only 16 of the 24 key bytes; repeating the first 8 as the last third makes the
  // two-key form of triple DES.
  std::copy(key, key + 8, key + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int out = 0;
  EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, iv, &out, zeros, 8);
  std::string plain(bytes.size(), '\0');
  // CFB-8 works byte by byte, so the plain text is as long as the input and no final block has to
  // be fetched.
  EVP_DecryptInit_ex(ctx, EVP_des_ede3_cfb8(), nullptr, key, iv);
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &out,
                    reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
  EVP_CIPHER_CTX_free(ctx);
  return plain;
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
  // The cut keeps "</log>" but not the two line-end bytes: in "<log>a</log>\r\n" the mark is found
  // at 6, so 6 + 8 - 2 = 12 characters are taken and the next search starts at 14.
  for (size_t at; (at = log.find(end, from)) != std::string::npos; from = at + end.size())
    out.push_back(log.substr(from, at + end.size() - 2 - from));
  if (from < log.size()) out.push_back(log.substr(from));  // an unclosed tail shows up
  return out;
}

std::string WithoutTime(const std::string& record) {
  const size_t open = record.find("<time>"), close = record.find("</time>");
  // A record without both tags comes back unchanged, so a missing time still shows in a
  // comparison.
  if (open == std::string::npos || close == std::string::npos) return record;
  const std::string value = record.substr(open + 6, close - open - 6);
  const bool digits = value.size() == 17 && std::all_of(value.begin(), value.end(), [](char c) {
                        return c >= '0' && c <= '9';
                      });
  return record.substr(0, open + 6) + (digits ? "T" : "<bad time>") + record.substr(close);
}

}  // namespace testing_support
