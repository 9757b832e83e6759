/*
 * Plays the gateway for relay servers that connect over loopback: it records their packets, tracks
 * which link each user logged in on and routes messages by their recipient lists. One thread, Run,
 * does the socket reads and writes; it cuts input into packets, hands each to HandleLocked and
 * flushes what QueueLocked has put in the output buffers. Test calls from other threads only read
 * or change the shared state under FLock, wake the loop through a pipe and wait on FChanged.
 * Methods ending in Locked, as well as AcceptAll, ReadFrom and FlushTo, expect FLock to be held. A
 * session's number is its place in FSessions, which never shrinks, so numbers stay valid after a
 * link closes.
 */
#include "GatewaySim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/Text.h"
#include "server/Msg_SvrConst.h"
#include "server/RecipientPacket.h"

namespace gwsim {
namespace {

// Per poll round and link, so one busy link cannot starve the others.
constexpr size_t kReadPerRound = 256 * 1024;
// What stays the same when a relay server hands a packet back with the
// recipients it could not reach: head and parts, less the Size and
// list-length fields.
TBytes GuardKey(const THeadLayout& layout, const TBytes& packet, const TListPlace& place) {
  // Copying stops where the recipient list begins, and the two fields that vary with the list are
  // zeroed. The same message to "a|b|" and, handed back, to "b|" therefore has one key.
  TBytes key(packet.begin(), packet.begin() + place.Start);
  rec::PutU32(key.data(), 4, 0);
  rec::PutU32(key.data(), layout.ListField, 0);
  return key;
}

}  // namespace

// Decides both what gets routed and what QueueLocked remembers for recognising returns. A command
// that gives null here is recorded but not forwarded by recipient list.
const THeadLayout* RouteLayout(uint32_t cmd) {
  switch (cmd) {
    case MSG_WRITEDATA:
    case MSG_WRITEDATA_1012:
      return &layouts::WriteData;
    case ILJUNG_WRITEDATA:
    case ILJUNG_WRITEDATA_1027:
    case ILJUNG_WRITEDATA_1029:
    case RESERVEILJUNG_WRITEDATA:
    case RESERVEILJUNG_WRITEDATA_1127:
    case RESERVEILJUNG_WRITEDATA_1129:
      return &layouts::Iljung;
    case MSG_POLLSEND:
      return &layouts::PollSend;
    case MSG_POLLSELECT:
      return &layouts::PollSelect;
    case CHAT_DATA:
    case CHAT_DATA_2010:
      return &layouts::Chat;
    case MSG_6001:
      return &layouts::Msg6001;
    case MSG_FILEDATA:
      return &layouts::FileData;
    case NOTES_MSG:
      return &layouts::Notes;
    case MSSQL_MSG:
    case HTTP_MSG:
    case ORACLE_MSG:
    case LINKAGE_MSG:
      return &layouts::LinkMsg;
    case BOARD_READMESSAGE:
    case BOARD_READMESSAGE_4053:
    case BOARD_READMESSAGE_4055:
    case BOARD_READMESSAGE_4056:
      return &layouts::Board;
    case MSG_4054:
      return &layouts::Msg4054;
    default:
      return nullptr;
  }
}

GatewaySim::GatewaySim(int port, TTrafficObserver observer) : FObserver(std::move(observer)) {
  int wake[2];
  // Both ends are non-blocking: Wake must not stall on a full pipe, and Run empties the pipe until
  // a read fails.
  if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  FWakeRead = wake[0];
  FWakeWrite = wake[1];

  FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(FListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // With port 0 the system picks a free one, and getsockname reads back which.
  if (FListenFd < 0 || ::bind(FListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(FListenFd, 64) != 0 ||
      ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before the close calls, which may change errno.
    std::string why = std::strerror(errno);
    // The destructor doesn't run for a constructor that throws, so the descriptors are closed by
    // hand.
    if (FListenFd >= 0) ::close(FListenFd);
    ::close(FWakeRead);
    ::close(FWakeWrite);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
  }
  FPort = ntohs(addr.sin_port);
  // Started last, because the loop uses the descriptors and the lock at once.
  FThread = std::thread([this] { Run(); });
}

GatewaySim::~GatewaySim() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FStop = true;
  }
  Wake();
  // The wake pipe and the listener stay open until the loop, which polls them, has ended.
  FThread.join();
  for (auto& s : FSessions)
    if (s->Fd >= 0) ::close(s->Fd);
  ::close(FListenFd);
  ::close(FWakeRead);
  ::close(FWakeWrite);
}

void GatewaySim::Wake() {
  const char b = 1;
  // A full pipe already wakes the loop.
  [[maybe_unused]] ssize_t w = ::write(FWakeWrite, &b, 1);
}

void GatewaySim::Run() {
  std::vector<pollfd> fds;
  std::vector<size_t> owners;  // session of fds[i + 2]
  std::vector<TTraffic> trace;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FStop) break;
      // The pipe and the listener always take places 0 and 1, which is why session entries are
      // found at i + 2.
      fds.assign({{FWakeRead, POLLIN, 0}, {FListenFd, POLLIN, 0}});
      owners.clear();
      for (size_t s = 0; s < FSessions.size(); ++s) {
        const TSession& x = *FSessions[s];
        if (!x.Open) continue;
        short events = POLLIN;
        // Asked for only while output is left over; an idle socket is nearly always writable, and
        // poll would return at once each time.
        if (x.OutDone < x.Out.size()) events |= POLLOUT;
        fds.push_back({x.Fd, events, 0});
        owners.push_back(s);
      }
    }
    // Waits without a limit and without the lock, so another thread that queues something must
    // call Wake or it may lie there until other traffic comes.
    int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0 && errno != EINTR) break;  // cannot happen with valid descriptors
    {
      std::lock_guard<std::mutex> g(FLock);
      if (rc > 0) {
        if (fds[0].revents) {
          char sink[256];
          while (::read(FWakeRead, sink, sizeof sink) > 0) {
          }
        }
        // Sessions accepted now are not in owners and are first read in the next round.
        if (fds[1].revents & POLLIN) AcceptAll();
        for (size_t i = 0; i < owners.size(); ++i) {
          size_t s = owners[i];
          short ev = fds[i + 2].revents;
          // A hang-up or error also goes through the read, which takes the data still waiting
          // before it finds the end.
          if (ev & (POLLIN | POLLHUP | POLLERR)) ReadFrom(s);
        }
      }
      // Everything queued this round (routing, test sends, close requests).
      for (size_t s = 0; s < FSessions.size(); ++s) {
        TSession& x = *FSessions[s];
        if (!x.Open) continue;
        // Tried for each open session without regard to POLLOUT, so packets queued in this round
        // leave in this round; a full socket just keeps the rest.
        FlushTo(s);
        // The close comes after the flush, so packets queued before the request get one attempt;
        // what the socket didn't take is dropped. Open is tested again because the flush may have
        // closed the link.
        if (x.Open && x.CloseRequested) CloseLocked(s);
      }
      // The observer is called after the lock is released, so it may use methods that take FLock
      // themselves.
      trace.swap(FTrace);
    }
    for (const TTraffic& t : trace) FObserver(t);
    trace.clear();
  }
  std::lock_guard<std::mutex> g(FLock);
  for (size_t s = 0; s < FSessions.size(); ++s)
    if (FSessions[s]->Open) CloseLocked(s);
  // Events still pending at the stop, the closings just above included, are not reported to the
  // observer.
  FTrace.clear();
}

void GatewaySim::AcceptAll() {
  for (;;) {
    int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors: the rest wait in the backlog
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto x = std::make_unique<TSession>();
    x->Fd = fd;
    FSessions.push_back(std::move(x));
    NoteLocked(TTraffic::TKind::Accepted, FSessions.size() - 1, nullptr);
  }
}

void GatewaySim::ReadFrom(size_t s) {
  TSession& x = *FSessions[s];
  bool ended = false;
  size_t got = 0;
  uint8_t buf[64 * 1024];
  while (got < kReadPerRound) {
    ssize_t r = ::recv(x.Fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Zero means the peer has closed. Packets already complete in the buffer are still handled
    // below before the link is closed.
    if (r <= 0) {
      ended = true;
      break;
    }
    x.In.insert(x.In.end(), buf, buf + r);
    got += static_cast<size_t>(r);
  }

  size_t at = 0;
  while (x.Open && x.In.size() - at >= TPacketHeader::SizeOf) {
    // The size field counts the whole packet, header included, so it is also the step to the next
    // packet.
    uint32_t size = rec::GetU32(x.In.data() + at, 4);
    // With a size out of range there is no telling where the next packet starts, so the link ends;
    // the packets before it have been handled.
    if (size < TPacketHeader::SizeOf || size > kMaxPacketSize) {
      ended = true;
      break;
    }
    // Only part of the packet has come; it stays at the front of the buffer for a later read.
    if (x.In.size() - at < size) break;
    TBytes packet(x.In.begin() + static_cast<ptrdiff_t>(at),
                  x.In.begin() + static_cast<ptrdiff_t>(at + size));
    at += size;
    HandleLocked(s, std::move(packet));  // may close this very session
  }
  // Closing has emptied the input buffer, so erasing the first at bytes would run past its end.
  if (!x.Open) return;
  x.In.erase(x.In.begin(), x.In.begin() + static_cast<ptrdiff_t>(at));
  if (ended) CloseLocked(s);
}

void GatewaySim::FlushTo(size_t s) {
  TSession& x = *FSessions[s];
  while (x.OutDone < x.Out.size()) {
    // MSG_NOSIGNAL turns a write to a vanished peer into an error instead of a signal that would
    // end the process.
    ssize_t w = ::send(x.Fd, x.Out.data() + x.OutDone, x.Out.size() - x.OutDone, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (w <= 0) {
      CloseLocked(s);
      return;
    }
    x.OutDone += static_cast<size_t>(w);
  }
  if (x.OutDone == x.Out.size()) {
    x.Out.clear();
    x.OutDone = 0;
  } else if (x.OutDone > x.Out.size() / 2) {
    // The sent part is cut off only once it is more than half the buffer, which limits the
    // copying: of 100 bytes, 60 sent leaves 40 to move, while after 40 sent only the offset
    // advances.
    x.Out.erase(x.Out.begin(), x.Out.begin() + static_cast<ptrdiff_t>(x.OutDone));
    x.OutDone = 0;
  }
  // Measured after the write, so only a link whose peer reads too slowly is closed, not one that
  // received a large burst it can take.
  if (x.Out.size() - x.OutDone > FMaxBacklog) CloseLocked(s);
}

void GatewaySim::CloseLocked(size_t s) {
  TSession& x = *FSessions[s];
  // Makes a second close harmless. The recorded packets are kept, so tests can still read them.
  if (!x.Open) return;
  x.Open = false;
  ::close(x.Fd);
  x.Fd = -1;
  x.In.clear();
  x.Out.clear();
  x.OutDone = 0;
  // Forgets only users whose latest login was on this link; one who has since logged in elsewhere
  // maps to the other session and stays reachable. FUsers thus names open sessions only.
  for (auto it = FUsers.begin(); it != FUsers.end();)
    it = it->second == s ? FUsers.erase(it) : std::next(it);
  NoteLocked(TTraffic::TKind::Closed, s, nullptr);
  FChanged.notify_all();
}

void GatewaySim::HandleLocked(size_t s, TBytes packet) {
  TSession& x = *FSessions[s];
  const uint32_t cmd = rec::GetU32(packet.data(), 0);
  const size_t size = packet.size();
  // Recorded before any check, so tests also see packets that are refused or ignored.
  x.Received.push_back(packet);
  NoteLocked(TTraffic::TKind::Received, s, &packet);
  FChanged.notify_all();

  if (!x.Registered) {
    // The first packet must be a registration of exactly the right size; anything else ends the
    // link.
    if (cmd != ADMIN_SERVER_REGISTER || size != TServerRegisterPacket::SizeOf) {
      CloseLocked(s);
      return;
    }
    x.Registered = true;
    x.Registration = packet;
    // Waiters were notified before this count went up, but they can't look until the round
    // releases FLock, so they see the new value.
    ++FRegistered;
    if (FAutoStart) QueueLocked(s, NewPacket(ADMIN_SERVER_START, TPacketHeader::SizeOf));
    return;
  }

  switch (cmd) {
    case ADMIN_USER_LOGIN: {
      // The packet's own length is checked against the field read next, since the framing
      // guarantees only a header.
      if (size < TUserLoginPacket::UserID + TUserLoginPacket::UserIDWidth) return;
      std::string id = plat::Trim(
          rec::GetText(packet.data(), TUserLoginPacket::UserID, TUserLoginPacket::UserIDWidth));
      if (id.empty()) return;
      // The earlier link learns of the new login even when it is this one:
      // only the relay server knows which of its clients is the older.
      if (auto earlier = SessionOfLocked(id)) {
        TBytes dup = NewPacket(ADMIN_USER_DUP_USER, TDupUserPacket::SizeOf);
        rec::PutText(dup.data(), TDupUserPacket::UserID, TDupUserPacket::UserIDWidth, id);
        QueueLocked(*earlier, dup);
      }
      // Replaces the entry only after the earlier link was looked up. A user on session 0 who logs
      // in on session 2 causes a duplicate notice to 0, and later packets go to 2.
      FUsers[id] = s;
      return;
    }
    case MSG_CURSTATE:
    case MSG_CURALIAS:
      // A link that has not registered yet expects nothing before its start.
      for (size_t t = 0; t < FSessions.size(); ++t)
        if (FSessions[t]->Open && FSessions[t]->Registered) QueueLocked(t, packet);
      return;
    case MSG_CONFIRMMSG: {
      if (size < TConfirmMsgPacket::TargetID + TConfirmMsgPacket::TargetIDWidth) return;
      std::string target = plat::Trim(rec::GetText(packet.data(), TConfirmMsgPacket::TargetID,
                                                   TConfirmMsgPacket::TargetIDWidth));
      auto to = SessionOfLocked(target);
      // A receipt counts as handed back when it equals, byte for byte, one already sent to this
      // link.
      if (x.SentReceipts.count(packet)) {
        // Handed back: the target was not there. It goes where the target
        // is now, if that is elsewhere; otherwise it waits with the returns.
        x.Returns.push_back(packet);
        FChanged.notify_all();
        // Not sent to the link that has just returned it, or it could go back and forth without
        // end.
        if (to && *to != s) QueueLocked(*to, packet);
        return;
      }
      if (to)
        QueueLocked(*to, packet);
      else
        FUnroutable.push_back(target);
      return;
    }
    default:
      if (const THeadLayout* layout = RouteLayout(cmd)) RouteLocked(s, *layout, packet);
      return;  // keep-alives, state reports and the rest are only recorded
  }
}

void GatewaySim::RouteLocked(size_t s, const THeadLayout& layout, const TBytes& packet) {
  TListPlace place;
  if (!LocateList(layout, packet.data(), packet.size(), place)) return;  // recorded, not routable
  TSession& x = *FSessions[s];
  // A packet handed back names the recipients its server could not reach:
  // they go where they are logged in now, if that is another server; the
  // rest wait with the returns (a real gateway keeps them for later).
  const bool returned = x.SentRouted.count(GuardKey(layout, packet, place)) > 0;
  if (returned) {
    x.Returns.push_back(packet);
    FChanged.notify_all();
  }

  const std::string list = ReadList(packet.data(), place);
  std::map<size_t, std::string> lists;  // session -> its recipients, in list order
  size_t from = 0;
  for (size_t bar; (bar = list.find('|', from)) != std::string::npos; from = bar + 1) {
    std::string id = plat::Trim(std::string_view(list).substr(from, bar - from));
    if (id.empty()) continue;
    auto to = SessionOfLocked(id);
    if (returned) {
      // Recipients still mapped to the returning server are skipped for the same reason as a
      // returned receipt. On first routing the sender's own link is a valid destination.
      if (to && *to != s) lists[*to] += id + "|";
    } else if (to) {
      // One packet per destination: for "r1|r2|r3|" with r1 and r3 on session 0 and r2 on session
      // 1, session 0 gets "r1|r3|" and session 1 gets "r2|".
      lists[*to] += id + "|";
    } else {
      FUnroutable.push_back(id);
    }
  }
  for (const auto& [to, recipients] : lists) {
    // Everything before the list keeps its length, so the new size is that part plus the shortened
    // list.
    TBytes copy(place.Start + recipients.size());
    Repack(layout, packet.data(), copy.data(), recipients);
    QueueLocked(to, copy);
  }
}

// Only appends to the output buffer; FlushTo does the sending. It also remembers receipts and
// routed packets, so that HandleLocked and RouteLocked can recognise them when they come back.
void GatewaySim::QueueLocked(size_t s, const TBytes& bytes) {
  TSession& x = *FSessions[s];
  x.Out.insert(x.Out.end(), bytes.begin(), bytes.end());
  x.Sent.push_back(bytes);
  if (bytes.size() >= TPacketHeader::SizeOf) {
    const uint32_t cmd = rec::GetU32(bytes.data(), 0);
    if (cmd == MSG_CONFIRMMSG) x.SentReceipts.insert(bytes);
    if (const THeadLayout* layout = RouteLayout(cmd)) {
      TListPlace place;
      if (LocateList(*layout, bytes.data(), bytes.size(), place))
        x.SentRouted.insert(GuardKey(*layout, bytes, place));
    }
  }
  NoteLocked(TTraffic::TKind::Sent, s, &bytes);
}

void GatewaySim::NoteLocked(TTraffic::TKind kind, size_t s, const TBytes* packet) {
  // Without an observer no packet is copied for the trace.
  if (!FObserver) return;
  FTrace.push_back({kind, s, packet ? *packet : TBytes{}});
}

std::optional<size_t> GatewaySim::SessionOfLocked(const std::string& id) const {
  auto it = FUsers.find(id);
  if (it == FUsers.end()) return std::nullopt;
  return it->second;
}

// ---- Test side

void GatewaySim::SetAutoStart(bool on) {
  std::lock_guard<std::mutex> g(FLock);
  // Looked up when a link registers, so links registered earlier are not affected.
  FAutoStart = on;
}

void GatewaySim::SetMaxBacklog(size_t bytes) {
  std::lock_guard<std::mutex> g(FLock);
  FMaxBacklog = bytes;
}

bool GatewaySim::WaitForSessions(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(FLock);
  // Counts registrations ever made, so links that have closed since are included.
  return FChanged.wait_for(g, limit, [&] { return FRegistered >= n; });
}

size_t GatewaySim::SessionCount() {
  std::lock_guard<std::mutex> g(FLock);
  return FSessions.size();
}

TBytes GatewaySim::Registration(size_t session) {
  std::lock_guard<std::mutex> g(FLock);
  // Empty for an unknown session and for one that has not registered yet.
  return session < FSessions.size() ? FSessions[session]->Registration : TBytes{};
}

std::optional<TBytes> GatewaySim::WaitForPacket(size_t session, uint32_t cmd,
                                                std::chrono::milliseconds limit) {
  std::optional<TBytes> found;
  auto take = [&] {
    if (session >= FSessions.size()) return false;
    TSession& x = *FSessions[session];
    // Each session keeps a position per command, so repeated calls give successive packets and
    // waits for different commands don't disturb each other. If packets 0 and 2 carry cmd, the
    // first call returns 0 and leaves the cursor at 1; the second skips 1 and returns 2.
    size_t& cursor = x.WaitCursor[cmd];
    for (; cursor < x.Received.size(); ++cursor) {
      if (rec::GetU32(x.Received[cursor].data(), 0) == cmd) {
        found = x.Received[cursor++];
        return true;
      }
    }
    return !x.Open;  // closed: nothing more will come
  };
  std::unique_lock<std::mutex> g(FLock);
  // The return value isn't needed: found stays empty both on a timeout and when the link closes
  // without the packet.
  FChanged.wait_for(g, limit, take);
  return found;
}

std::vector<TBytes> GatewaySim::Received(size_t session) {
  std::lock_guard<std::mutex> g(FLock);
  return session < FSessions.size() ? FSessions[session]->Received : std::vector<TBytes>{};
}

std::vector<TBytes> GatewaySim::Sent(size_t session) {
  std::lock_guard<std::mutex> g(FLock);
  return session < FSessions.size() ? FSessions[session]->Sent : std::vector<TBytes>{};
}

bool GatewaySim::Send(size_t session, const TBytes& bytes) {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (session >= FSessions.size() || !FSessions[session]->Open) return false;
    // A result of true means queued, not delivered. The bytes go out as given, so a test can send
    // incomplete or malformed packets.
    QueueLocked(session, bytes);
  }
  Wake();
  return true;
}

// Returns only after the loop has closed the link. It must not be called from the observer, which
// runs on the loop's own thread and would wait for itself.
void GatewaySim::CloseSession(size_t session) {
  std::unique_lock<std::mutex> g(FLock);
  if (session >= FSessions.size() || !FSessions[session]->Open) return;
  FSessions[session]->CloseRequested = true;
  Wake();
  FChanged.wait(g, [&] { return !FSessions[session]->Open; });
}

bool GatewaySim::Live(size_t session) {
  std::lock_guard<std::mutex> g(FLock);
  return session < FSessions.size() && FSessions[session]->Open;
}

bool GatewaySim::WaitClosed(size_t session, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(FLock);
  return FChanged.wait_for(g, limit, [&] {
    // A session not accepted yet doesn't count as closed; the wait goes on until it has come and
    // gone, or the limit passes.
    return session < FSessions.size() && !FSessions[session]->Open;
  });
}

std::optional<size_t> GatewaySim::SessionOf(const std::string& userId) {
  std::lock_guard<std::mutex> g(FLock);
  // Trimmed like the ids stored at login, so a padded id still matches.
  return SessionOfLocked(plat::Trim(userId));
}

std::vector<TBytes> GatewaySim::Returns(size_t session) {
  std::lock_guard<std::mutex> g(FLock);
  // Holds every packet handed back on this link, including those that were then forwarded to
  // another server.
  return session < FSessions.size() ? FSessions[session]->Returns : std::vector<TBytes>{};
}

std::vector<std::string> GatewaySim::Unroutable() {
  std::lock_guard<std::mutex> g(FLock);
  // One entry per failed lookup, so an id appears again for each packet that could not reach it.
  return FUnroutable;
}

}  // namespace gwsim
