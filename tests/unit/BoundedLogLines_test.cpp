// System-log lines that carry what a peer chose, on a server running in
// process: each line keeps its text and shows the peer's value cut, with its
// length, whether the client or the gateway sent it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "server/Msg_SvrConst.h"
#include "server/RecipientPacket.h"
#include "shared/LogValue.h"
#include "support/InProcessServer.h"
#include "tools/msgclient/ClientPackets.h"

using namespace testing_support;

namespace {

std::string Marker(size_t length) { return "...(" + std::to_string(length) + " bytes)"; }

std::string Escaped01(size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += "\\x01";
  return out;
}

TEST(BoundedLogLines, PeersValuesAreCutInEveryKindOfLine) {
  InProcessServer server;
  server.StartListener();
  TestClient a = server.LoggedInClient("A");
  TMainForm& form = server.Form();

  auto alias = [](const std::string& text) {
    const auto size = static_cast<uint32_t>(TCurAliasPacket::HeadSize + text.size());
    TBytes p(size, 0);
    TPacketHeader{MSG_CURALIAS, size}.Write(p.data());
    rec::PutText(p.data(), TCurAliasPacket::UserID, TCurAliasPacket::UserIDWidth, "A");
    rec::PutText(p.data(), TCurAliasPacket::Alias, text.size(), text);
    return p;
  };
  // The sender's ID may run to the end of the head; trailing blanks still
  // name the client.
  auto message = [](const std::string& sender, const std::string& list) {
    TBytes p = msgclient::RecipientPacket(MSG_WRITEDATA_1012, layouts::WriteData, {"t", "", ""},
                                          list);
    rec::PutText(p.data(), layouts::WriteData.SendID,
                 layouts::WriteData.HeadSize - layouts::WriteData.SendID, sender);
    return p;
  };
  auto poll = [](const std::string& list) {
    TBytes p = msgclient::RecipientPacket(MSG_POLLSEND, layouts::PollSend, {"q", "", ""}, list);
    rec::PutText(p.data(), layouts::PollSend.SendID, msgclient::kSendIdWidth, "A");
    return p;
  };
  std::string eleven = std::string(3000, 'p') + "|";
  for (int i = 2; i <= 11; ++i) eleven += "p" + std::to_string(i) + "|";

  struct Case {
    const char* Name;
    std::function<void()> Send;
    std::string Line;  // UTF-8, as the log shows it
  };
  const std::vector<Case> cases = {
      {"alias",
       [&] { ASSERT_TRUE(a.Send(alias(std::string(900, 'a')))); },
       "o Work : Change Alias: UserID=A, Alias=" + std::string(256, 'a') + Marker(900)},
      {"message: the sender's ID",
       [&] { ASSERT_TRUE(a.Send(message("A" + std::string(300, ' '), "r|"))); },
       "메시지 수신 - Send ID : A" + std::string(255, ' ') + Marker(301) + ",  Recv ID : r"},
      {"message: the list, control bytes escaped",
       [&] { ASSERT_TRUE(a.Send(message("A", "m" + std::string(5000, '\x01') + "|"))); },
       "메시지 수신 - Send ID : A,  Recv ID : m" + Escaped01(63) + Marker(5001)},
      {"message: the traffic line",
       [&] { ASSERT_TRUE(a.Send(message("A", "n" + std::string(5000, '\x01') + "|"))); },
       "AMOUNT DATA,메시지,A,,n" + Escaped01(63) + Marker(5001) + ",127.0.0.1,"},
      {"poll: a long first of eleven",
       [&] { ASSERT_TRUE(a.Send(poll(eleven))); },
       "설문 수신 - Send ID : A,  Recv ID : " + std::string(256, 'p') + Marker(3000) + "(+10)"},
      {"chat: the traffic line",
       [&] {
         ASSERT_TRUE(a.Send(msgclient::ChatPacket("room", "hi", {std::string(700, 'c')})));
       },
       "AMOUNT DATA,채팅,A,," + std::string(256, 'c') + Marker(700) + ",127.0.0.1,"},
      {"gateway chat for nobody here",
       [&] {
         const TBytes chat = msgclient::ChatPacket("room", "hi", {std::string(3000, 'g')});
         form.DeliverChatData(chat.data(), TPacketHeader::Read(chat.data()), nullptr);
       },
       "o Work : Admin Send Chat Message Not Find  :" + std::string(256, 'g') + Marker(3000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Send();
    EXPECT_TRUE(server.WaitForLog(c.Line + "\r\n"));
  }
  EXPECT_LT(server.SystemLog().size(), 32u * 1024);
}

// A whole line takes at most the line's width as the log writes it, control
// bytes escaped and its marker included: one that passes it, in raw bytes or
// only once escaped, is cut as one value.
TEST(BoundedLogLines, WholeLinesStayWithinTheLineWidthAsWritten) {
  InProcessServer server;
  TMainForm& form = server.Form();

  std::string fourValues = "o Work 4 : ";  // what a line built of cut values can come to
  for (const char* name : {"a", "b", "c", "d"}) {
    fourValues += name;
    AppendLogValue(fourValues, std::string(300, '\x01'));
    fourValues += ",";
  }
  std::string fourShown = "o Work 4 : ";
  for (const char* name : {"a", "b", "c"}) fourShown += name + Escaped01(64) + Marker(300) + ",";
  fourShown += "d" + Escaped01(45) + Marker(fourValues.size());

  std::string ga;
  for (int i = 0; i < 600; ++i) ga += "가";
  struct Case {
    const char* Name;
    std::string Line;     // as the server logs it (CP949)
    std::string Written;  // UTF-8, as the log shows it after the stamp
  };
  const std::vector<Case> cases = {
      {"plain, the width", "o Work 1 : " + std::string(1013, 'w'),
       "o Work 1 : " + std::string(1013, 'w')},
      {"plain, one byte over", "o Work 2 : " + std::string(1014, 'w'),
       "o Work 2 : " + std::string(998, 'w') + Marker(1025)},
      {"CR LF ending on the width", "o Work 3 : " + std::string(1009, 'x') + "\r\n",
       "o Work 3 : " + std::string(1009, 'x') + "\\r\\n"},
      {"values of control bytes past the width together", fourValues, fourShown},
      {"double-byte straddling the width", plat::Cp949("o Work 5 :" + ga),
       "o Work 5 :" + ga.substr(0, 499 * 3) + Marker(1210)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    form.AddSystemLog(c.Line);
    EXPECT_TRUE(server.WaitForLog(" " + c.Written + "\r\n"));
  }
  const std::string log = server.SystemLog();
  size_t lines = 0;
  for (size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
    ++lines;
    EXPECT_LE(end - at, TLogThread::kStampLength + kLogLineWidth) << log.substr(at, 40);
  }
  EXPECT_GE(lines, cases.size());
}

}  // namespace
