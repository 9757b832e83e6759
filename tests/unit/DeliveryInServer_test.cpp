// The delivery paths inside a server running in process, against real client
// sockets: the write marker on watched packets that wait and are cut, a
// recipient that has logged out while its connection stays open, and returns
// while no gateway writer runs.
#include <gtest/gtest.h>

#include "server/Msg_SvrConst.h"
#include "support/InProcessServer.h"
#include "support/Recipients.h"
#include "support/ServerProcess.h"
#include "tools/msgclient/ClientPackets.h"

using namespace testing_support;

namespace {

class DeliveryInServer : public ::testing::Test {
 protected:
  void SetUp() override { server.StartListener(); }
  TMainForm& Form() { return server.Form(); }
  TIdPeerThreadRef Peer(const std::string& id) { return Form().FindPeer(*Form().FPeerList, id); }

  InProcessServer server;
};

using WatchedMember = void (TMainForm::*)(const uint8_t*, const TPacketHeader&, TSuspectCell*);

// A watched write never waits: it returns with the packet that its client
// does not take waiting, and the cell marks it; when its socket is cut (as
// the watchdog does) the mark is gone. The recipient then goes back to the
// gateway, which is not there: dropped.
TEST_F(DeliveryInServer, WatchedPacketThatWaitsIsMarkedUntilItsConnectionIsCut) {
  struct Case {
    const char* Name;
    WatchedMember Member;
    uint32_t Cmd;
    const THeadLayout& Layout;
  };
  const std::vector<Case> cases = {
      {"message", &TMainForm::DeliverWriteData, MSG_WRITEDATA, layouts::WriteData},
      {"linkage", &TMainForm::DeliverLinkageMsg, LINKAGE_MSG, layouts::LinkMsg},
      {"6001", &TMainForm::DeliverMsg6001, MSG_6001, layouts::Msg6001},
      {"file data", &TMainForm::DeliverFileData, MSG_FILEDATA, layouts::FileData},
      {"chat", &TMainForm::DeliverChatData, CHAT_DATA, layouts::Chat},
  };
  TestClient reader = server.LoggedInClient("reader");
  const std::string big(8 << 20, 'x');  // far more than the socket buffers hold
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string id = "stuck" + std::to_string(++n);
    TestClient stuck = server.LoggedInClient(id);
    stuck.ShrinkReceiveBuffer();
    TIdPeerThreadRef peer = Peer(id);
    ASSERT_TRUE(peer);
    TSuspectCell cell;

    // A write that ends: the cell is empty afterwards.
    const TBytes small = Stamped(c.Cmd, c.Layout, {"a", "b"}, "reader|");
    (Form().*c.Member)(small.data(), TPacketHeader::Read(small.data()), &cell);
    EXPECT_EQ(reader.ReadPacket(), small);
    EXPECT_TRUE(cell.Waiting().empty());

    const TBytes packet = Stamped(c.Cmd, c.Layout, {big, "b"}, id + "|");
    (Form().*c.Member)(packet.data(), TPacketHeader::Read(packet.data()), &cell);
    const std::vector<TSuspectCell::TMark> marked = cell.Waiting();
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0].Peer, peer);
    EXPECT_GT(peer->Connection().BacklogBytes(), 0u);
    peer->Connection().DisconnectSocket();
    EXPECT_TRUE(cell.Waiting().empty());
  }
  // The server goes on: a read receipt for a user who is not here goes back
  // to a gateway writer that is not there, without harm.
  TBytes receipt = NewPacket(MSG_CONFIRMMSG, TConfirmMsgPacket::SizeOf);
  rec::PutText(receipt.data(), TConfirmMsgPacket::TargetID, TConfirmMsgPacket::TargetIDWidth,
               "gone");
  TSuspectCell cell;
  Form().DeliverConfirmMsg(receipt.data(), TPacketHeader::Read(receipt.data()), &cell);
  TBytes ping = NewPacket(MSG_PING, 8);
  ASSERT_TRUE(reader.Send(ping));
  EXPECT_EQ(reader.ReadPacket(), NewPacket(MSG_PINGREPLY, 8));
}

// A recipient that has sent MSG_LOGOUT while its connection is still open:
// chat passes it by, from a client and from the gateway; file data, MSG_6001
// and a poll reach it. The message delivery passes it by too.
TEST_F(DeliveryInServer, LoggedOutRecipientIsSkippedByChatOnlyOnTheClientSide) {
  TestClient sender = server.LoggedInClient("A");
  TestClient out = server.LoggedInClient("out");
  ClientOf(*Peer("out"))->Mem_Logout.store(true);

  const TBytes chat = msgclient::ChatPacket("room|A", "hi", {"out", "ghost"});
  const TBytes m6001 = Stamped(MSG_6001, layouts::Msg6001, {"p"}, "out|ghost|");
  const TBytes file = Stamped(MSG_FILEDATA, layouts::FileData, {"f", "d"}, "out|");
  for (const TBytes* p : {&chat, &m6001, &file}) ASSERT_TRUE(sender.Send(*p));
  EXPECT_EQ(out.ReadPacket(), m6001);
  EXPECT_EQ(out.ReadPacket(), file);

  const TBytes message = Stamped(MSG_WRITEDATA, layouts::WriteData, {"m", "", ""}, "out|");
  const TBytes poll = Stamped(MSG_POLLSEND, layouts::PollSend, {"q", "", ""}, "out|");
  TSuspectCell cell;
  Form().DeliverChatData(chat.data(), TPacketHeader::Read(chat.data()), &cell);
  Form().DeliverWriteData(message.data(), TPacketHeader::Read(message.data()), &cell);
  Form().DeliverPollSend(poll.data(), TPacketHeader::Read(poll.data()));
  EXPECT_EQ(out.ReadPacket(), poll);
  EXPECT_TRUE(out.Silent(std::chrono::milliseconds(100)));
}

}  // namespace
