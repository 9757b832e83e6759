/*
 * Keeps one client socket with an input and an output buffer of its own. The constructor connects
 * while the socket still blocks, makes it non-blocking, then logs in through WriteAll and WaitFor.
 * Outgoing bytes go from Write into FOut and from there to the kernel in Flush, which must be
 * called again while HasOutput is true. Incoming bytes enter through Receive, are framed by
 * WholePacket, and are consumed by ReadAvailable or WaitFor, which share the buffer and advance
 * FInStart.
 */
#include "BenchConn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "server/Msg_SvrConst.h"
#include "server/Msg_SvrRecord.h"
#include "tools/msgclient/ClientPackets.h"

namespace bench {
namespace {

// Streams of packets are read in large pieces; waits for one packet (the
// login reply of thousands of idle clients) use a small buffer.
constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kSmallChunk = 4096;
// A header that claims more than this makes WholePacket return -1, before Receive would grow the
// buffer to the claimed size.
constexpr uint32_t kMaxPacket = 16u << 20;

// Rounds down to whole milliseconds, so 0.7 ms left gives 0 and poll returns at once. A deadline
// already past also gives 0, since a negative time-out would make poll wait without end.
int LeftMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

BenchConn::BenchConn(int port, const std::string& id) : FId(id) {
  FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FFd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The text is taken before Close, which may change errno. Close is called by hand because a
    // constructor that throws runs no destructor.
    const std::string why = std::strerror(errno);
    Close();
    throw std::runtime_error("connect to port " + std::to_string(port) + ": " + why);
  }
  // Small packets go out at once instead of waiting for earlier ones to be acknowledged.
  // Non-blocking mode is set only now, as connect would otherwise return before the connection
  // stands.
  int one = 1;
  ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(FFd, F_SETFL, ::fcntl(FFd, F_GETFL) | O_NONBLOCK);
  const TBytes login = msgclient::LoginPacket(id, "Bench");
  if (!WriteAll(login.data(), login.size(), std::chrono::seconds(10)) ||
      !WaitFor(MSG_LOGINRESULT, std::chrono::seconds(30))) {
    Close();
    throw std::runtime_error("no login reply for " + id);
  }
}

// FFd is already -1 from its initialiser, so the Close inside the assignment has nothing to close.
BenchConn::BenchConn(BenchConn&& other) noexcept { *this = std::move(other); }

BenchConn& BenchConn::operator=(BenchConn&& other) noexcept {
  if (this != &other) {
    Close();
    FFd = other.FFd;
    other.FFd = -1;
    FId = std::move(other.FId);
    FIn = std::move(other.FIn);
    FInCapacity = other.FInCapacity;
    FInStart = other.FInStart;
    FInEnd = other.FInEnd;
    FOut = std::move(other.FOut);
    FOutDone = other.FOutDone;
  }
  return *this;
}

BenchConn::~BenchConn() { Close(); }

void BenchConn::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

// Rewinds the queue once it is fully sent, which keeps its memory for the next packets. True does
// not mean that everything has left: HasOutput tells.
bool BenchConn::Write(const uint8_t* data, size_t n) {
  if (!HasOutput()) {
    FOut.clear();
    FOutDone = 0;
  }
  FOut.insert(FOut.end(), data, data + n);
  return Flush();
}

// A full socket is no failure: the rest stays queued from FOutDone on. MSG_NOSIGNAL turns a write
// to a closed peer into an error return instead of a SIGPIPE that would end the process.
bool BenchConn::Flush() {
  while (FOutDone < FOut.size()) {
    const ssize_t w = ::send(FFd, FOut.data() + FOutDone, FOut.size() - FOutDone, MSG_NOSIGNAL);
    if (w > 0) {
      FOutDone += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}

bool BenchConn::WriteAll(const uint8_t* data, size_t n, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!Write(data, n)) return false;
  while (HasOutput()) {
    pollfd pf{FFd, POLLOUT, 0};
    // An interrupted poll, or one whose time-out was rounded down, does not end the wait before
    // the deadline itself has passed.
    if (::poll(&pf, 1, LeftMs(deadline)) <= 0 && std::chrono::steady_clock::now() >= deadline)
      return false;
    if (!Flush()) return false;
  }
  return true;
}

int64_t BenchConn::WholePacket() const {
  if (FInEnd - FInStart < TPacketHeader::SizeOf) return 0;
  const TPacketHeader h = TPacketHeader::Read(FIn.get() + FInStart);
  if (h.Size < TPacketHeader::SizeOf || h.Size > kMaxPacket) return -1;
  return FInEnd - FInStart >= h.Size ? h.Size : 0;
}

ssize_t BenchConn::Receive(size_t capacity) {
  if (FInStart == FInEnd) FInStart = FInEnd = 0;
  // Size counts the header too. With 4096 asked for and a packet of 10000 bytes begun, the buffer
  // grows to 10000, so the packet can be completed in one piece.
  if (FInEnd - FInStart >= TPacketHeader::SizeOf)
    capacity = std::max<size_t>(capacity, TPacketHeader::Read(FIn.get() + FInStart).Size);
  if (capacity > FInCapacity) {
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (FInEnd > FInStart) std::memcpy(grown.get(), FIn.get() + FInStart, FInEnd - FInStart);
    FIn = std::move(grown);
    FInCapacity = capacity;
    FInEnd -= FInStart;
    FInStart = 0;
  } else if (FInCapacity - FInEnd < FInCapacity / 4 && FInStart > 0) {
    // Moves the unparsed tail to the front so that reads stay large.
    std::memmove(FIn.get(), FIn.get() + FInStart, FInEnd - FInStart);
    FInEnd -= FInStart;
    FInStart = 0;
  }
  for (;;) {
    const ssize_t r = ::recv(FFd, FIn.get() + FInEnd, FInCapacity - FInEnd, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) FInEnd += static_cast<size_t>(r);
    return r;
  }
}

// The pointer given to onPacket leads into FIn and holds only during the call: a later Receive may
// move the bytes or replace the buffer.
bool BenchConn::ReadAvailable(const TOnPacket& onPacket) {
  for (;;) {
    const ssize_t r = Receive(kReadChunk);
    if (r == 0) return false;
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    int64_t size;
    while ((size = WholePacket()) > 0) {
      onPacket(TPacketHeader::Read(FIn.get() + FInStart).Cmd, FIn.get() + FInStart,
               static_cast<size_t>(size));
      FInStart += static_cast<size_t>(size);
    }
    if (size < 0) return false;
    // A read that did not fill the buffer means the socket is empty for now.
    if (FInEnd < FInCapacity) return true;
  }
}

bool BenchConn::WaitFor(uint32_t cmd, std::chrono::milliseconds limit,
                        std::vector<uint8_t>* packet) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Packets behind the one wanted stay in the buffer for the next read.
  for (;;) {
    int64_t size;
    while ((size = WholePacket()) > 0) {
      const uint8_t* p = FIn.get() + FInStart;
      // Advancing first is fine, as p stays valid until the next Receive. Packets with another
      // command are dropped here.
      FInStart += static_cast<size_t>(size);
      if (TPacketHeader::Read(p).Cmd == cmd) {
        if (packet) packet->assign(p, p + size);
        return true;
      }
    }
    if (size < 0) return false;
    pollfd pf{FFd, POLLIN, 0};
    const int rc = ::poll(&pf, 1, LeftMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    const ssize_t r = Receive(kSmallChunk);
    if (r == 0) return false;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
  }
}

}  // namespace bench
