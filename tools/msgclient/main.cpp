// msgclient: one messenger client on the command line, for trying a relay
// server by hand. Logs in, optionally sends one message, prints what comes
// back for a while, logs out.
//
//   msgclient --port P --user ID [--name NAME] [--to ID1,ID2 --text TEXT [--chat yes]]
//             [--wait SECONDS]
//
// With --chat yes the text goes out as a chat (2003) rather than a message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ClientPackets.h"
#include "platform/Text.h"
#include "server/Msg_SvrConst.h"

namespace {

using Clock = std::chrono::steady_clock;
// Counted from the end of the login and sending steps. With --wait 70 keep-alives go out at about
// 30 and 60 seconds; with the default of 5 none does.
constexpr auto kKeepAliveEvery = std::chrono::seconds(30);
constexpr auto kLoginReplyLimit = std::chrono::seconds(10);

struct TOptions {
  int Port = 0;
  std::string User, Name, Text;
  std::vector<std::string> To;
  bool Chat = false;
  int WaitSeconds = 5;
};

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Exits with 2, while a failure at run time gives 1. Since it never returns, the checks in Parse
// need no else branch.
[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "msgclient: %s\nusage: msgclient --port P --user ID [--name NAME] "
               "[--to ID1,ID2 --text TEXT [--chat yes]] [--wait SECONDS]\n",
               why.c_str());
  std::exit(2);
}

// Empty items are dropped, so "a,,b," gives a and b, and "," gives an empty list, which Parse
// treats like a missing --to.
std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t comma = s.find(',', from);
    // After a trailing comma from equals s.size(), which substr still accepts, giving an empty
    // string; the loop then ends below.
    std::string item = s.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

// Every option takes a value, so arguments are read in pairs and whatever follows an option is its
// value, even if it starts with "--". Checks across options wait until all are read, so their
// order does not matter.
TOptions Parse(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage("missing value after " + a);
    std::string v = argv[++i];
    if (a == "--port")
      o.Port = plat::StrToIntDef(v, 0);
    else if (a == "--user")
      o.User = v;
    else if (a == "--name")
      o.Name = v;
    else if (a == "--to")
      o.To = SplitCommas(v);
    else if (a == "--text")
      o.Text = v;
    else if (a == "--chat")
      o.Chat = v == "yes";
    else if (a == "--wait")
      o.WaitSeconds = plat::StrToIntDef(v, -1);
    else
      Usage("unknown option " + a);
  }
  if (o.Port <= 0 || o.Port > 65535) Usage("--port needs a port number");
  if (o.User.empty()) Usage("--user needs an ID");
  if (o.WaitSeconds < 0) Usage("--wait needs a number of seconds");
  // Unequal means exactly one of the two was given; both or neither is fine.
  if (o.To.empty() != o.Text.empty()) Usage("--to and --text go together");
  if (o.Name.empty()) o.Name = o.User;
  return o;
}

// One TCP link to the relay server, read packet by packet.
class TLink {
 public:
  explicit TLink(int port) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (FFd < 0 || ::connect(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " +
                               std::strerror(errno));
    // Sends small packets at once instead of holding them back to be merged with later data.
    int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TLink() {
    if (FFd >= 0) ::close(FFd);
  }
  // A copy would close the same descriptor a second time.
  TLink(const TLink&) = delete;
  TLink& operator=(const TLink&) = delete;

  // send may take only part of the bytes, so the loop goes on from done until all are handed over.
  // MSG_NOSIGNAL turns a write to a closed link into an error, and so an exception, where SIGPIPE
  // would end the program.
  void Send(const TBytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t w = ::send(FFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw std::runtime_error("the server closed the connection");
      done += static_cast<size_t>(w);
    }
  }

  // The next whole packet before the deadline; nothing on time-out. Raises
  // when the server closes the connection or announces an impossible Size.
  std::optional<TBytes> Next(Clock::time_point deadline) {
    // The buffer is looked at before the clock, so a packet that has already arrived is returned
    // even when the deadline has passed. An incomplete one stays in FIn for the next call.
    for (;;) {
      if (FIn.size() >= TPacketHeader::SizeOf) {
        uint32_t size = rec::GetU32(FIn.data(), 4);
        // Size counts the header too. A Size of 0 would otherwise remove nothing from FIn and
        // yield an empty packet on every call.
        if (size < TPacketHeader::SizeOf) throw std::runtime_error("bad packet Size " + std::to_string(size));
        if (FIn.size() >= size) {
          TBytes packet(FIn.begin(), FIn.begin() + size);
          FIn.erase(FIn.begin(), FIn.begin() + size);
          return packet;
        }
      }
      // Worked out anew on each round, so neither signals nor partial reads extend the deadline.
      // Less than a millisecond left rounds down to 0 and counts as time-out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pf{FFd, POLLIN, 0};
      int rc = ::poll(&pf, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return std::nullopt;
      uint8_t buf[64 * 1024];
      ssize_t r = ::recv(FFd, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) throw std::runtime_error("the server closed the connection");
      // One read may bring a fraction of a packet or several at once; the top of the loop cuts
      // them apart.
      FIn.insert(FIn.end(), buf, buf + r);
    }
  }

 private:
  int FFd = -1;
  TBytes FIn;
};

// Needs at least a whole header, which Next guarantees for what it returns. A message or chat
// whose contents cannot be read still gets its Cmd and Size printed.
void Print(const TBytes& packet) {
  uint32_t cmd = rec::GetU32(packet.data(), 0);
  std::string line = "received Cmd " + std::to_string(cmd) + " Size " + std::to_string(packet.size());
  if (cmd == MSG_WRITEDATA || cmd == MSG_WRITEDATA_1012) {
    if (auto m = msgclient::ReadMessage(packet))
      line += " from " + plat::Cp949ToUtf8(m->Sender) + ": " + plat::Cp949ToUtf8(m->Text);
  }
  if (cmd == CHAT_DATA || cmd == CHAT_DATA_2010) {
    if (auto content = msgclient::ReadChatContent(packet))
      line += " chat: " + plat::Cp949ToUtf8(*content);
  }
  Say(line);
}

// Nothing but the login is sent until the server has replied to it. Link failures leave as
// exceptions for main to report; only a missing login reply returns 1 from here.
int Run(const TOptions& o) {
  TLink link(o.Port);
  Say("connected to 127.0.0.1:" + std::to_string(o.Port));
  link.Send(msgclient::LoginPacket(plat::Cp949(o.User), plat::Cp949(o.Name)));

  // Fixed once before the loop, so other packets arriving first do not prolong the wait.
  const auto replyDeadline = Clock::now() + kLoginReplyLimit;
  for (;;) {
    auto packet = link.Next(replyDeadline);
    if (!packet) {
      Say("no login reply");
      return 1;
    }
    // A reply too short to hold the DateTime field is printed like any other packet, and the wait
    // goes on.
    if (rec::GetU32(packet->data(), 0) != MSG_LOGINRESULT || packet->size() < TLoginResultPacket::SizeOf) {
      Print(*packet);
      continue;
    }
    std::string stamp = rec::GetText(packet->data(), TLoginResultPacket::DateTime,
                                     TLoginResultPacket::DateTimeWidth);
    Say("login reply Cmd " + std::to_string(MSG_LOGINRESULT) + " Size " +
        std::to_string(packet->size()) + ": " + plat::Cp949ToUtf8(stamp));
    break;
  }

  if (!o.To.empty()) {
    std::vector<std::string> to;
    for (const std::string& id : o.To) to.push_back(plat::Cp949(id));
    // A chat carries the user's ID as its entry part, a message carries it in the head.
    TBytes packet = o.Chat ? msgclient::ChatPacket(plat::Cp949(o.User), plat::Cp949(o.Text), to)
                           : msgclient::MessagePacket(plat::Cp949(o.User), plat::Cp949(o.Text), to);
    link.Send(packet);
    // Prints the IDs as typed in o.To, not the CP949 copies in the packet.
    Say("sent Cmd " + std::to_string(rec::GetU32(packet.data(), 0)) + " Size " +
        std::to_string(packet.size()) + " to " + msgclient::RecipientList(o.To));
  }

  const auto end = Clock::now() + std::chrono::seconds(o.WaitSeconds);
  auto keepAlive = Clock::now() + kKeepAliveEvery;
  for (;;) {
    auto now = Clock::now();
    if (now >= end) break;
    if (now >= keepAlive) {
      link.Send(NewPacket(MSG_KEEPALIVE, TPacketHeader::SizeOf));
      keepAlive = now + kKeepAliveEvery;
    }
    // Waits only until the nearer of the two times, so a quiet link does not delay a keep-alive.
    // Coming back without a packet is normal; the loop checks the clock again.
    if (auto packet = link.Next(std::min(end, keepAlive))) Print(*packet);
  }
  link.Send(NewPacket(MSG_LOGOUT, TPacketHeader::SizeOf));
  Say("logged out");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Stays outside the try block because Parse reports bad arguments through Usage, which exits by
  // itself.
  TOptions options = Parse(argc, argv);
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "msgclient: %s\n", e.what());
    return 1;
  }
}
