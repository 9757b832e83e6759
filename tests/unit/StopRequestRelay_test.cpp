// The host's stop request against a chat relay in process: a relay that
// looked its recipient up just before the stop does not write after the
// recipient's logout notice, nor skip it as a closed recipient: the
// recipient goes back to the gateway, and its client gets the notice last.
#include <gtest/gtest.h>

#include <vector>

#include "server/DeliverySite.h"
#include "server/LocalRelay.h"
#include "server/Msg_SvrConst.h"
#include "support/InProcessServer.h"
#include "support/Recipients.h"
#include "tools/msgclient/ClientPackets.h"

using namespace testing_support;

namespace {

// The server's own site, but the stop request comes between each look-up and
// what the relay does with the connection found; what goes back is kept.
struct TStopAfterLookUp : TServerSite {
  TPeer Find(const std::string& id) {
    TPeer peer = TServerSite::Find(id);
    Form.StopMsgServer();
    return peer;
  }
  void Return(const uint8_t* bytes, uint32_t count) { Returned.emplace_back(bytes, bytes + count); }
  std::vector<TBytes> Returned;
};

TEST(StopRequestRelay, ChatWhoseRecipientWasToldToLogOutGoesBack) {
  InProcessServer server;
  server.StartListener();
  TestClient recipient = server.LoggedInClient("r1");
  TBytes chat = msgclient::RecipientPacket(CHAT_DATA, layouts::Chat, {"room|A", "hi"}, "r1|");
  const TBytes sent = chat;
  TListPlace place;
  ASSERT_TRUE(LocateList(layouts::Chat, chat.data(), chat.size(), place));

  TStopAfterLookUp site{{server.Form()}, {}};
  relay::RelayLocal(site, relay::ChatData, chat, place, ReadList(chat.data(), place), 1);

  EXPECT_EQ(site.Returned, std::vector<TBytes>{RebuiltAs(sent, layouts::Chat, "r1|")});
  EXPECT_EQ(recipient.ReadPacket(), HeaderPacket(MSG_LOGOUT));
  EXPECT_TRUE(recipient.WaitClosed());  // nothing after the notice
}

}  // namespace
