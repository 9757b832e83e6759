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

// A secret kept in memory from the program's first step to the step that
// uses it, wiped when that step is done, when replaced and at program end.
class TSecret {
 public:
  TSecret() = default;
  ~TSecret() { Wipe(); }
  TSecret(const TSecret&) = delete;
  TSecret& operator=(const TSecret&) = delete;

  // Takes the variable out of the environment: its bytes are wiped where the
  // environment held them, so that /proc/<pid>/environ no longer shows them,
  // and it is removed. Unset leaves what is kept.
  void TakeFrom(const char* name) {
    char* value = std::getenv(name);
    if (!value) return;
    Wipe();
    const size_t n = std::strlen(value);
    FText.assign(value, n);
    OPENSSL_cleanse(value, n);
    unsetenv(name);
  }
  void Wipe() {
    OPENSSL_cleanse(FText.data(), FText.size());
    FText.clear();
  }
  // Empty when none was set.
  const std::string& Text() const { return FText; }

 private:
  std::string FText;
};

// Main thread.
TSecret GDbPassword;
TSecret GEventPassPhrase;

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

void TMainForm::TakeInstallationSecrets() {
  GDbPassword.TakeFrom("QUILLET_DB_PASSWORD");
  GEventPassPhrase.TakeFrom("QUILLET_EVENT_PASSPHRASE");
}

void TMainForm::LoadEventSettings() {
  // The program took them at its start; a window created in a process that
  // set them since (a test) takes them here.
  TakeInstallationSecrets();
  // The pass phrase lives on in the cipher, the password only until the
  // table is read, whether or not a settings file exists.
  Quillet_Common::SetEventPassPhrase(GEventPassPhrase.Text());
  GEventPassPhrase.Wipe();
  struct TWipePassword {
    ~TWipePassword() { GDbPassword.Wipe(); }
  } wipe;

  const std::string path = plat::ProgramFolder() + "ZuLogManagerDB.tdb";
  if (!plat::FileExists(path)) return;  // no settings: every switch stays off
  try {
    ReadEventTable(path, GDbPassword.Text());
  } catch (...) {
    // Start-up goes on with the switches set so far.
  }
}
