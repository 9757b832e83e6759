// The chatsent record, made in-process on a logged-in connection of a main
// window whose event settings turn records on: its pieces, the conditions
// under which a chat gets none, and the marker rule of the chat head.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "server/Msg_SvrConst.h"
#include "server/RecipientPacket.h"
#include "shared/Quillet_Common.h"
#include "support/EventFiles.h"
#include "support/InProcessServer.h"
#include "support/ServerProcess.h"
#include "tools/msgclient/ClientPackets.h"

using namespace testing_support;

namespace {

const std::string kPassword = "Pa55word-16chars";
const std::string kPassPhrase = "qzmwkpxe7r";
// Leading part shared by the expected records. T and PORT stand where Mark has replaced the time
// and the listening port, which differ from run to run. The name keeps its <, &, > and quotes as
// they are, because the records carry it unescaped.
const std::string kHead =
    "<log><event>chatsent</event><cat>info</cat><svr>S01:3:127.0.0.1:PORT</svr><time>T</time>"
    "<uid>user1</uid><uname>Kim <&> \"Lee\"</uname><uip>127.0.0.1</uip>";

// A short text field: length byte, then the characters.
void PutShortText(TBytes& p, size_t off, uint8_t length, const std::string& chars) {
  // The length byte is written apart from the characters, so the two may disagree: length 3 with
  // "ENC0" still puts all four characters into the packet. The packet must already reach past off
  // + chars.size().
  p[off] = length;
  std::copy(chars.begin(), chars.end(), p.begin() + static_cast<ptrdiff_t>(off + 1));
}

struct Chat {
  uint32_t Cmd = CHAT_DATA;
  std::string Tag = "room-7";
  int MarkerLength = -1;  // -1: the marker's own length
  std::string Marker = "ENC0";
  std::string Entry = "r1|u1|u2|";
  std::string Content = "hello";
  std::string List = "u1|u2|";
};

TBytes ChatPacket(const Chat& c) {
  TBytes p = msgclient::RecipientPacket(c.Cmd, layouts::Chat, {c.Entry, c.Content}, c.List);
  // The tag and marker are fixed fields, patched in after the packet has been built around its
  // parts and list.
  PutShortText(p, 20, static_cast<uint8_t>(c.Tag.size()), c.Tag);
  PutShortText(p, 101, static_cast<uint8_t>(c.MarkerLength < 0 ? c.Marker.size() : c.MarkerLength),
               c.Marker);
  return p;
}

// Runs a server and one logged-in client per test, then hands packets straight to the form's event
// hooks and reads the result back from the event log.
class ChatRecord : public ::testing::Test {
 protected:
  // The userlogin switch has to be on as well, since Start waits for that record.
  void SetUp() override { Start({{"chatsent", "Y"}, {"userlogin", "Y"}}); }
  void TearDown() override {
    // The client is dropped before the server it is connected to. The pass phrase outlives the
    // server object, so it is cleared for the tests that follow.
    client = TestClient();
    server.reset();
    Quillet_Common::SetEventPassPhrase("");
  }

  void Start(const EventRows& rows) {
    InProcessOptions options;
    // The rows are captured by copy, so the hook does not depend on the lifetime of the caller's
    // list.
    options.BeforeCreate = [rows](const std::string& folder) {
      WriteEventSettings(folder, kPassword, rows);
      setenv("QUILLET_DB_PASSWORD", kPassword.c_str(), 1);
      setenv("QUILLET_EVENT_PASSPHRASE", kPassPhrase.c_str(), 1);
    };
    server = std::make_unique<InProcessServer>(options);
    server->StartListener();
    client = server->LoggedInClient("user1", "Kim <&> \"Lee\"");
    // The login's record is queued after the login is filed: wait for it, so
    // that the records of a test come after it.
    ASSERT_TRUE(WaitUntil([&] {
      return EventLog(server->Folder()).find("<event>userlogin</event>") != std::string::npos;
    }));
    // Server threads share the peer list, so it is walked under its lock. The reference kept in
    // peer is what the tests pass to the hooks.
    std::lock_guard<plat::TCriticalSection> g(*GPeerListLock);
    for (const TIdPeerThreadRef& p : server->Form().FPeerList->Items)
      if (ClientOf(*p)->Mem_ID == "user1") peer = p;
    // A failed assertion here or above is fatal within SetUp, so the test body does not run with
    // an empty peer.
    ASSERT_TRUE(peer);
  }

  // Queues a mark record and waits until it is written: everything queued
  // before it is written too. Returns the records before the mark (time and
  // port values replaced).
  std::vector<std::string> Mark() {
    // The running number makes each mark unique within a test; otherwise the search below could
    // stop at an earlier mark.
    const std::string mark = "<log><mark>" + std::to_string(++marks) + "</mark></log>";
    server->Form().AddEventLog(mark);
    std::vector<std::string> records;
    size_t at = 0;
    const bool marked = WaitUntil([&] {
      records = EventRecords(EventLog(server->Folder()));
      // When the mark is not there yet, find returns the end, at equals the record count, and the
      // wait goes on.
      at = static_cast<size_t>(std::find(records.begin(), records.end(), mark) - records.begin());
      return at < records.size();
    });
    EXPECT_TRUE(marked) << EventLog(server->Folder());
    // Drops the mark itself and whatever follows it. After a timeout at equals the size, so all
    // records stay.
    records.resize(std::min(at, records.size()));
    const std::string port = std::to_string(server->ListenPort());
    for (std::string& r : records) {
      r = WithoutTime(r);
      // Matching the colon and the closing tag confines the change to the port: ":5000</svr>"
      // becomes ":PORT</svr>", and the same digits elsewhere stay.
      const size_t svr = r.find(":" + port + "</svr>");
      if (svr != std::string::npos) r.replace(svr + 1, port.size(), "PORT");
    }
    return records;
  }

  // The records that one chat packet adds to the event log.
  std::vector<std::string> RecordsOf(const TBytes& packet, size_t size) {
    // The added 1 is for the mark itself, which stays in the log. With only the login logged, the
    // first Mark returns 1 record and before is 2; after the chat the log holds login, mark 1,
    // chat, mark 2, and skipping 2 leaves the chat.
    const size_t before = Mark().size() + 1;
    server->Form().EventChatSent(*peer, packet.data(), size);
    std::vector<std::string> records = Mark();
    return std::vector<std::string>(records.begin() + static_cast<ptrdiff_t>(before),
                                    records.end());
  }
  std::vector<std::string> RecordsOf(const TBytes& packet) {
    return RecordsOf(packet, packet.size());
  }

  std::unique_ptr<InProcessServer> server;
  TestClient client;
  TIdPeerThreadRef peer;
  int marks = 0;
};

std::string Record(const std::string& enc, const std::string& entry, const std::string& rid,
                   const std::string& content) {
  return kHead + "<enc>" + enc + "</enc><entry>" + entry + "</entry><rid>" + rid + "</rid><cont>" +
         content + "</cont></log>";
}

TEST_F(ChatRecord, PiecesAndMarkerRule) {
  auto with = [](auto change) {
    Chat c;
    change(c);
    return c;
  };
  // Expected content when the marker is neither exactly ENC0 nor ENC1. Those two let the text
  // through as sent, with enc 0 and 1; the other markers tried here give enc 1 and this cipher
  // text.
  const std::string enciphered = Quillet_Common::EncipherText("hello", kPassPhrase);
  struct Case {
    const char* Name;
    Chat In;
    std::string Expected;
  };
  // The last two cases are near misses of the tags "_AV_" and "_SP_", which suppress the record in
  // the next test.
  const std::vector<Case> cases = {
      {"ENC0, entry after its first bar", Chat{}, Record("0", "u1|u2|", "u1|u2|", "hello")},
      {"entry without a bar goes in whole", with([](Chat& c) { c.Entry = "room"; }),
       Record("0", "room", "u1|u2|", "hello")},
      {"ENC1", with([](Chat& c) { c.Marker = "ENC1"; }), Record("1", "u1|u2|", "u1|u2|", "hello")},
      {"ENC0 with a blank, length 5", with([](Chat& c) { c.Marker = "ENC0 "; }),
       Record("1", "u1|u2|", "u1|u2|", enciphered)},
      {"ENC0 under length byte 3", with([](Chat& c) { c.MarkerLength = 3; }),
       Record("1", "u1|u2|", "u1|u2|", enciphered)},
      {"enc0 in lower case", with([](Chat& c) { c.Marker = "enc0"; }),
       Record("1", "u1|u2|", "u1|u2|", enciphered)},
      {"empty marker", with([](Chat& c) { c.Marker = ""; }),
       Record("1", "u1|u2|", "u1|u2|", enciphered)},
      {"parts and list cut at a NUL", with([](Chat& c) {
         // The explicit lengths keep the bytes behind the NUL, where a plain literal would end.
         // The entry loses "x|" at its first bar and "cd" at the NUL, leaving "ab".
         c.Entry = std::string("x|ab\0cd", 7);
         c.Content = std::string("hel\0lo", 6);
         c.List = std::string("u1|\0u2|", 7);
       }),
       Record("0", "ab", "u1|", "hel")},
      {"line break and XML characters go in unchanged",
       with([](Chat& c) { c.Content = "a <b> & c\r\nnext"; }),
       Record("0", "u1|u2|", "u1|u2|", "a <b> & c\r\nnext")},
      {"a tag of three characters _AV", with([](Chat& c) { c.Tag = "_AV"; }),
       Record("0", "u1|u2|", "u1|u2|", "hello")},
      {"a tag _SPX", with([](Chat& c) { c.Tag = "_SPX_"; }),
       Record("0", "u1|u2|", "u1|u2|", "hello")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Comparing with a one-element list also proves that the chat adds exactly one record.
    EXPECT_EQ(RecordsOf(ChatPacket(c.In)), std::vector<std::string>{c.Expected});
  }
}

TEST_F(ChatRecord, ChatsThatGetNoRecord) {
  auto with = [](auto change) {
    Chat c;
    change(c);
    return c;
  };
  struct Case {
    const char* Name;
    Chat In;
  };
  std::vector<Case> cases = {
      {"2010", with([](Chat& c) { c.Cmd = CHAT_DATA_2010; })},
      {"tag _AV_", with([](Chat& c) { c.Tag = "_AV_call"; })},
      {"tag _SP_", with([](Chat& c) { c.Tag = "_SP_"; })},
      {"typing, NUL and more behind it",
       with([](Chat& c) { c.Content = std::string("#_@TYPINGST\0more", 16); })},
  };
  for (const char* special : {"#_@NEWCHATS", "#_@TYPINGST", "#_@TYPINGED", "#_@NUDGECHT"})
    cases.push_back({special, with([&](Chat& c) { c.Content = special; })});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Empty means that nothing was logged between two marks that did arrive, not that the log was
    // read too early.
    EXPECT_TRUE(RecordsOf(ChatPacket(c.In)).empty());
  }
  // Parts that reach past the packet: nothing read, nothing recorded.
  TBytes bad = ChatPacket(Chat{});
  // One byte short is enough to refuse the packet; the size of 100 below ends even before the
  // marker at offset 101.
  EXPECT_TRUE(RecordsOf(bad, bad.size() - 1).empty());
  EXPECT_TRUE(RecordsOf(bad, 100).empty());
  // The full size is passed this time, so the -1 alone causes the refusal.
  rec::PutI32(bad.data(), 116, -1);
  EXPECT_TRUE(RecordsOf(bad).empty());
}

// The login's own record, with the name as sent.
TEST_F(ChatRecord, LoginRecordOpensTheLog) {
  // The first "chatsent" in the head is the event name. A login record closes right after the
  // head, with no chat pieces.
  std::string login = kHead + "</log>";
  login.replace(login.find("chatsent"), 8, "userlogin");
  EXPECT_EQ(Mark(), std::vector<std::string>{login});
}

class ChatRecordOff : public ChatRecord {
 protected:
  // Logins stay on because Start would otherwise wait in vain for the login record.
  void SetUp() override { Start({{"userlogin", "Y"}, {"chatsent", "N"}}); }
};

// With the event log on for logins only, the record hooks write nothing.
TEST_F(ChatRecordOff, OtherSwitchesOffMeanNoRecords) {
  // The same default chat gets a record in the base fixture, so the switch alone makes the
  // difference.
  EXPECT_TRUE(RecordsOf(ChatPacket(Chat{})).empty());
  const TBytes reserved = msgclient::RecipientPacket(RESERVEMSG_WRITEDATA, layouts::WriteData,
                                                     {"content", "", ""}, "u1|");
  server->Form().EventMsgSent(*peer, reserved.data(), reserved.size());
  const TBytes poll =
      msgclient::RecipientPacket(MSG_POLLSEND, layouts::PollSend, {"content", "", "item"}, "u1|");
  server->Form().EventPollSent(*peer, poll.data(), poll.size());
  EXPECT_TRUE(RecordsOf(ChatPacket(Chat{})).empty());
}

}  // namespace
