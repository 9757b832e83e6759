// Event records of the real program: a settings database turning all four
// kinds on, a login, reserved messages with every kind of marker and polls
// with and without attachment, each giving exactly one record of the right
// pieces; and the two secrets nowhere to be found.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "server/Msg_SvrConst.h"
#include "server/RecipientPacket.h"
#include "support/EventFiles.h"
#include "support/RelayServer.h"
#include "tools/msgclient/ClientPackets.h"

using namespace testing_support;

namespace {

constexpr auto kWait = std::chrono::seconds(5);
// Both secrets sit at namespace scope because WithSettings hands them to the server and the first
// test later searches for the same bytes.
const std::string kPassword = "Pw7-e2e-Qx91Lm3Z";
const std::string kPassPhrase = "vbnqzrtk4w";

// The work is deferred to the BeforeStart hook, which writes the settings under the process's
// folder and sets both environment variables. rows is captured by value because the hook runs
// after this function has returned, when the caller's temporary list may be gone.
RelayOptions WithSettings(const EventRows& rows) {
  RelayOptions options;
  options.BeforeStart = [rows](ServerProcess& process) {
    WriteEventSettings(process.Folder(), kPassword, rows);
    process.SetEnv("QUILLET_DB_PASSWORD", kPassword);
    process.SetEnv("QUILLET_EVENT_PASSPHRASE", kPassPhrase);
  };
  return options;
}

// A message for b1 and b2 from A whose three parts are content, attachment and a fixed third one.
// An empty attachment stays in place as an empty part, so the order of the parts never shifts.
TBytes ReservedMessage(const std::string& marker, const std::string& content,
                       const std::string& attachment) {
  TBytes p = msgclient::RecipientPacket(RESERVEMSG_WRITEDATA, layouts::WriteData,
                                        {content, attachment, "third"}, "b1|b2|");
  rec::PutText(p.data(), layouts::WriteData.SendID, msgclient::kSendIdWidth, "A");
  // The marker is copied raw, without a terminator and cut at 40 bytes: "x|ENC1|" fills the 7
  // bytes 188 to 194.
  std::memcpy(p.data() + 188, marker.data(), std::min<size_t>(marker.size(), 40));
  return p;
}

// The packet carries content, attachment, item in that order, while the expected record puts the
// item first, then the attachment, then the content.
TBytes Poll(const std::string& content, const std::string& attachment, const std::string& item) {
  TBytes p = msgclient::RecipientPacket(MSG_POLLSEND, layouts::PollSend,
                                        {content, attachment, item}, "p1|");
  rec::PutText(p.data(), layouts::PollSend.SendID, msgclient::kSendIdWidth, "A");
  return p;
}

// Reads just one header and compares its code, not its size. A failed ASSERT here leaves only this
// helper; the calling test runs on.
void ExpectAck(TestClient& client) {
  auto got = client.Read(TPacketHeader::SizeOf, kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(rec::GetU32(got->data(), 0), MSG_ACK);
}

// Every regular file below the folder, whole.
std::vector<std::pair<std::string, std::string>> AllFiles(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.emplace_back(e.path().string(), ReadFile(e.path().string()));
  return out;
}

TEST(EventRecordsE2E, OneRecordPerEventAndNoSecretAnywhere) {
  RelayServer relay(
      WithSettings({{"chatsent", "Y"}, {"msgsent", "Y"}, {"pollsent", "Y"}, {"userlogin", "Y"}}));
  // Markup characters and CP949 bytes in the name show that it is expected in the record
  // unescaped, byte for byte.
  const std::string name = "Kim <&> " + plat::Cp949("김");
  TestClient a = relay.Login("A", name);

  struct Case {
    const char* Name;
    TBytes Packet;
    std::string Body;     // the record after the head, up to "<cont>"
    std::string Content;  // what <cont> holds, or deciphers to
    // True when the content must be deciphered before it is compared. It is not the same as
    // <enc>1</enc>: with "x|ENC1|" the client's own text passes through unchanged although the
    // record says 1.
    bool Enciphered;
  };
  const std::string korean = plat::Cp949("예약 메시지 내용");
  // The marker counts only behind a "|", with or without a closing one, and in capitals: "x|ENC0"
  // and "|ENC0|" give plain content, while "ENC1", "x|enc0|" and no marker at all give enciphered
  // content. The NUL case passes its length of 7, since a plain literal would already end at
  // "abc".
  const std::vector<Case> cases = {
      {"x|ENC1| with attachment", ReservedMessage("x|ENC1|", "client-made", "file.txt"),
       "<afile>file.txt</afile><enc>1</enc>", "client-made", false},
      {"x|ENC0 without attachment", ReservedMessage("x|ENC0", "a <b> & c", ""), "<enc>0</enc>",
       "a <b> & c", false},
      {"ENC1 alone", ReservedMessage("ENC1", "secret words", ""), "<enc>1</enc>", "secret words",
       true},
      {"|ENC0|", ReservedMessage("|ENC0|", "plain", ""), "<enc>0</enc>", "plain", false},
      {"no marker, Korean", ReservedMessage("", korean, "f"), "<afile>f</afile><enc>1</enc>",
       korean, true},
      {"x|enc0| is no marker", ReservedMessage("x|enc0|", "lower", ""), "<enc>1</enc>", "lower",
       true},
      {"content cut at a NUL", ReservedMessage("x|ENC0|", std::string("abc\0def", 7), ""),
       "<enc>0</enc>", "abc", false},
      {"line break under ENC0", ReservedMessage("x|ENC0|", "one\r\ntwo", ""), "<enc>0</enc>",
       "one\r\ntwo", false},
      {"poll with attachment", Poll("poll text", "poll.doc", "i1|i2"),
       "<item>i1|i2</item><afile>poll.doc</afile>", "poll text", false},
      {"poll without attachment", Poll("poll <two>", "", "only"), "<item>only</item>", "poll <two>",
       false},
  };
  // Each packet is acknowledged and seen at the gateway before the next is sent. The checks below
  // rely on this order, pairing cases[i] with records[i + 1].
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(a.Send(c.Packet));
    ExpectAck(a);
    ASSERT_TRUE(relay.Gateway().WaitForPacket(0, rec::GetU32(c.Packet.data(), 0), kWait));
  }

  const std::string folder = relay.Process().Folder();
  std::vector<std::string> records;
  // The extra one is the login record, so ten cases need eleven records. The wait stops at that
  // many or more; the exact comparison after it catches a surplus and guards the indexing below.
  ASSERT_TRUE(WaitUntil(
      [&] { return (records = EventRecords(EventLog(folder))).size() >= cases.size() + 1; },
      kWait));
  ASSERT_EQ(records.size(), cases.size() + 1) << EventLog(folder);

  // The part common to all records of this session. WithoutTime leaves T in place of the time, so
  // the rest can be compared exactly.
  auto head = [&](const std::string& event) {
    return "<log><event>" + event +
           "</event><cat>info</cat><svr>S01:3:127.0.0.1:" + std::to_string(relay.ListenPort()) +
           "</svr><time>T</time><uid>A</uid><uname>" + name + "</uname><uip>127.0.0.1</uip>";
  };
  EXPECT_EQ(WithoutTime(records[0]), head("userlogin") + "</log>");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Name);
    const std::string record = WithoutTime(records[i + 1]);
    const std::string opening =
        head(rec::GetU32(c.Packet.data(), 0) == MSG_POLLSEND ? "pollsent" : "msgsent") + c.Body +
        "<cont>";
    // This and the length check below must hold before the content is cut out, otherwise the
    // unsigned subtraction could wrap around.
    ASSERT_EQ(record.substr(0, opening.size()), opening);
    const std::string closing = "</cont></log>";
    ASSERT_GE(record.size(), opening.size() + closing.size());
    EXPECT_EQ(record.substr(record.size() - closing.size()), closing);
    // Cut by length from both ends rather than by searching for tags, because content such as "a
    // <b> & c" is written unescaped.
    const std::string content =
        record.substr(opening.size(), record.size() - opening.size() - closing.size());
    if (c.Enciphered) {
      // Enciphered content has to stay on one line, whereas the plain "one\r\ntwo" keeps its line
      // break.
      EXPECT_EQ(content.find_first_of("\r\n"), std::string::npos);
      EXPECT_EQ(DecipherText(content, kPassPhrase), c.Content);
    } else {
      EXPECT_EQ(content, c.Content);
    }
  }

  // Neither secret in the running program's environment or command line...
  const std::string proc = "/proc/" + std::to_string(relay.Process().Pid());
  // Must run before Stop(), as the /proc entry goes with the process. environ shows the memory the
  // process was started with, so merely unsetting a variable would leave its value visible here.
  for (const std::string& secret : {kPassword, kPassPhrase}) {
    EXPECT_EQ(ReadFile(proc + "/environ").find(secret), std::string::npos);
    EXPECT_EQ(ReadFile(proc + "/cmdline").find(secret), std::string::npos);
  }
  // ...nor, once it has ended, in any file under its folder (its logs, its
  // standard output and error included).
  relay.Process().Stop();
  for (const auto& [path, bytes] : AllFiles(folder)) {
    EXPECT_EQ(bytes.find(kPassword), std::string::npos) << path;
    EXPECT_EQ(bytes.find(kPassPhrase), std::string::npos) << path;
  }
}

// A chat from a client of this server: one record per chat that gets one,
// with the marker rule and the entry after its first "|"; a 2010 chat and a
// typing notice get none.
TEST(EventRecordsE2E, ChatRecords) {
  // With only chatsent on, the login leaves no record and records[0] belongs to the first chat.
  RelayServer relay(WithSettings({{"chatsent", "Y"}}));
  TestClient a = relay.Login("A", "Kim & <Lee>");
  auto chat = [](const std::string& marker, const std::string& entry, const std::string& content,
                 uint32_t cmd) {
    TBytes p = msgclient::ChatPacket(entry, content, {"b1", "b2"}, cmd);
    // In a chat the marker has a length byte at 101 and its text from 102: "ENC0" gives 4 and
    // fills 102 to 105, an empty marker gives 0. Here "ENC0" counts without a "|" before it,
    // unlike in a reserved message.
    p[101] = static_cast<uint8_t>(marker.size());
    std::memcpy(p.data() + 102, marker.data(), marker.size());
    return p;
  };
  // The two chats that get a record come first, so a wrong record for either of the last two would
  // raise the count above 2.
  const std::vector<TBytes> chats = {
      chat("ENC0", "room|A|b1|", "hello <there>", CHAT_DATA),
      chat("", "solo", "secret chat", CHAT_DATA),
      chat("", "room|x", "not recorded", CHAT_DATA_2010),
      chat("ENC0", "room|x", "#_@TYPINGST", CHAT_DATA),
  };
  for (const TBytes& c : chats) {
    ASSERT_TRUE(a.Send(c));
    // Nobody listed is here: the whole chat goes on to the gateway.
    ASSERT_TRUE(relay.Gateway().WaitForPacket(0, rec::GetU32(c.data(), 0), kWait));
  }
  const std::string folder = relay.Process().Folder();
  std::vector<std::string> records;
  ASSERT_TRUE(WaitUntil([&] { return (records = EventRecords(EventLog(folder))).size() >= 2; },
                        kWait));
  // The records are read again after the stop, so that one written late, after the wait was
  // satisfied, is still counted.
  relay.Process().Stop();
  records = EventRecords(EventLog(folder));
  ASSERT_EQ(records.size(), 2u) << EventLog(folder);
  const std::string head = "<log><event>chatsent</event><cat>info</cat><svr>S01:3:127.0.0.1:" +
                           std::to_string(relay.ListenPort()) +
                           "</svr><time>T</time><uid>A</uid><uname>Kim & <Lee></uname>"
                           "<uip>127.0.0.1</uip>";
  // "room|A|b1|" loses everything up to its first "|" and becomes "A|b1|"; "solo" in the next
  // record has none and stays whole.
  EXPECT_EQ(WithoutTime(records[0]), head + "<enc>0</enc><entry>A|b1|</entry><rid>b1|b2|</rid>"
                                            "<cont>hello <there></cont></log>");
  const std::string second = WithoutTime(records[1]);
  const std::string opening = head + "<enc>1</enc><entry>solo</entry><rid>b1|b2|</rid><cont>";
  ASSERT_EQ(second.substr(0, opening.size()), opening);
  const size_t closing = std::string("</cont></log>").size();
  const std::string cipher =
      second.substr(opening.size(), second.size() - opening.size() - closing);
  EXPECT_EQ(DecipherText(cipher, kPassPhrase), "secret chat");
}

// Settings that turn nothing on: no event log at all.
TEST(EventRecordsE2E, NoSwitchNoEventLog) {
  // Only a capital "Y" turns a kind on: "y" counts as off, and so do the kinds without a row.
  RelayServer relay(WithSettings({{"userlogin", "N"}, {"msgsent", "y"}}));
  TestClient a = relay.Login("A");
  ASSERT_TRUE(a.Send(ReservedMessage("", "text", "")));
  ExpectAck(a);
  ASSERT_TRUE(relay.Gateway().WaitForPacket(0, RESERVEMSG_WRITEDATA, kWait));
  // Stopping first makes the absence final: no record can still be on its way when the folder is
  // checked.
  relay.Process().Stop();
  EXPECT_FALSE(std::filesystem::exists(relay.Process().Folder() + "Log/User"));
}

}  // namespace
