// gwsim: the gateway simulator as a program, for running relay servers by
// hand. Prints one line per packet received and sent until SIGINT/SIGTERM.
//
//   gwsim [--port N]      (default 6011; 0 lets the kernel pick)
#include <signal.h>

#include <cstdio>
#include <string>

#include "GatewaySim.h"
#include "platform/Text.h"
#include "server/Msg_SvrConst.h"
#include "server/RecipientPacket.h"

namespace {

void Say(const std::string& line) {
  // The text and its newline go out in one call because both the observer on the I/O thread and
  // main print through here. With two calls, another line could land between them.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Builds the line from left to right: session, direction, Cmd and Size, then whatever the command
// adds. Texts in packets are CP949 and are converted for the terminal. Each read at a fixed offset
// needs its own size check first, since Cmd alone does not prove the packet is long enough.
std::string Describe(const gwsim::TTraffic& t) {
  using K = gwsim::TTraffic::TKind;
  std::string line = "session " + std::to_string(t.Session);
  if (t.Kind == K::Accepted) return line + " accepted";
  if (t.Kind == K::Closed) return line + " closed";
  line += t.Kind == K::Received ? " <- " : " -> ";
  const TBytes& p = t.Packet;
  // Sent bytes need not be a whole packet, so below a header's length there is no Cmd to read and
  // just the byte count is shown.
  if (p.size() < TPacketHeader::SizeOf) return line + std::to_string(p.size()) + " bytes";
  uint32_t cmd = rec::GetU32(p.data(), 0);
  line += "Cmd " + std::to_string(cmd) + " Size " + std::to_string(p.size());
  if (cmd == ADMIN_USER_LOGIN && p.size() >= TUserLoginPacket::UserID + TUserLoginPacket::UserIDWidth)
    line += " user " + plat::Cp949ToUtf8(plat::Trim(rec::GetText(p.data(), TUserLoginPacket::UserID,
                                                                  TUserLoginPacket::UserIDWidth)));
  // Commands that are not routed give nullptr here, and place may be used only after LocateList
  // has succeeded.
  if (const THeadLayout* layout = gwsim::RouteLayout(cmd)) {
    TListPlace place;
    if (LocateList(*layout, p.data(), p.size(), place))
      line += " to " + plat::Cp949ToUtf8(ReadList(p.data(), place));
  }
  if (cmd == MSG_CONFIRMMSG && p.size() >= TConfirmMsgPacket::SizeOf)
    line += " for " + plat::Cp949ToUtf8(rec::GetText(p.data(), TConfirmMsgPacket::TargetID,
                                                     TConfirmMsgPacket::TargetIDWidth));
  if (cmd == ADMIN_USER_DUP_USER && p.size() >= TDupUserPacket::SizeOf)
    line += " user " + plat::Cp949ToUtf8(
                           rec::GetText(p.data(), TDupUserPacket::UserID, TDupUserPacket::UserIDWidth));
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  int port = DEFAULT_GATEWAY_PORT;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      // Port 0 is valid, so text that is not a number becomes -1 and fails the range check:
      // "--port abc" exits with 2.
      port = plat::StrToIntDef(argv[++i], -1);
      if (port < 0 || port > 65535) {
        std::fprintf(stderr, "gwsim: bad port %s\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: gwsim [--port N]\n");
      return 2;
    }
  }

  // Blocked before the I/O thread starts, so only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    gwsim::GatewaySim sim(port, [](const gwsim::TTraffic& t) { Say(Describe(t)); });
    Say("gwsim listening on 127.0.0.1:" + std::to_string(sim.Port()));
    int sig = 0;
    // Main sleeps here while the I/O thread works. Leaving the try block afterwards destroys sim,
    // which closes the links and joins that thread.
    sigwait(&stop, &sig);
    Say("gwsim stopping");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gwsim: %s\n", e.what());
    return 1;
  }
  return 0;
}
