// Event settings: table TB_EVENT of the log manager's SQLCipher database
// ZuLogManagerDB.tdb beside the program, and the two installation secrets.
#include <openssl/crypto.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Msg_SvrMain.h"
#include "platform/Files.h"
#include "shared/Quillet_Common.h"

namespace {

// A secret taken out of the environment. Its bytes are wiped where the
// environment held them, so that /proc/<pid>/environ of the running server
// no longer shows them, and the variable is removed; our copy is wiped when
// the holder goes. Unset reads as empty. Main thread, at start-up, before
// other threads read the environment.
class TEnvSecret {
 public:
  explicit TEnvSecret(const char* name) {
    if (char* value = std::getenv(name)) {
      const size_t n = std::strlen(value);
      FText.assign(value, n);
      OPENSSL_cleanse(value, n);
      unsetenv(name);
    }
  }
  ~TEnvSecret() { OPENSSL_cleanse(FText.data(), FText.size()); }
  TEnvSecret(const TEnvSecret&) = delete;
  TEnvSecret& operator=(const TEnvSecret&) = delete;
  const std::string& Text() const { return FText; }

 private:
  std::string FText;
};

struct TCloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct TFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

bool Is(const unsigned char* text, int length, const char* value) {
  return text != nullptr && static_cast<size_t>(length) == std::strlen(value) &&
         std::memcmp(text, value, static_cast<size_t>(length)) == 0;
}

// Reads the rows in rowid order and turns on the switch of every row whose
// event_set is exactly "Y". A failure part way leaves the switches already
// set; the database is closed on every path.
void ReadEventTable(const std::string& path, const std::string& password) {
  sqlite3* opened = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, TCloseDatabase> db(opened);
  if (rc != SQLITE_OK) return;
  // An empty password reads the file as an unencrypted database.
  if (!password.empty() &&
      sqlite3_key(db.get(), password.data(), static_cast<int>(password.size())) != SQLITE_OK)
    return;
  // The key is tested by the first read: a key that does not open the file
  // (or a file that is no database) is no access.
  if (sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
      SQLITE_OK)
    return;

  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT event_set, event_id FROM TB_EVENT ORDER BY rowid", -1,
                         &prepared, nullptr) != SQLITE_OK)
    return;
  std::unique_ptr<sqlite3_stmt, TFinalize> rows(prepared);
  while (sqlite3_step(rows.get()) == SQLITE_ROW) {
    const unsigned char* set = sqlite3_column_text(rows.get(), 0);
    if (!Is(set, sqlite3_column_bytes(rows.get(), 0), "Y")) continue;
    const unsigned char* id = sqlite3_column_text(rows.get(), 1);
    const int length = sqlite3_column_bytes(rows.get(), 1);
    if (Is(id, length, "chatsent"))
      GEventChatSent = true;
    else if (Is(id, length, "msgsent"))
      GEventMsgSent = true;
    else if (Is(id, length, "pollsent"))
      GEventPollSent = true;
    else if (Is(id, length, "userlogin"))
      GEventUserLogin = true;
  }
}

}  // namespace

void TMainForm::LoadEventSettings() {
  // Both secrets leave the environment at once, whether or not a settings
  // file exists: the pass phrase lives on in the cipher, the password only
  // until the table is read.
  Quillet_Common::SetEventPassPhrase(TEnvSecret("QUILLET_EVENT_PASSPHRASE").Text());
  const TEnvSecret password("QUILLET_DB_PASSWORD");

  const std::string path = plat::ProgramFolder() + "ZuLogManagerDB.tdb";
  if (!plat::FileExists(path)) return;  // no settings: every switch stays off
  try {
    ReadEventTable(path, password.Text());
  } catch (...) {
    // Start-up goes on with the switches set so far.
  }
}
