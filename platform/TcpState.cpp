#include "TcpState.h"

#include <linux/sockios.h>
#include <linux/in.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace plat {
namespace {

constexpr uint8_t kTcpClose = 7;  // the kernel's TCP_CLOSE state

}  // namespace

TTcpState ReadTcpState(int fd) {
  TTcpState s;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return s;
  int queued = 0, notSent = 0;  // sent or not, and not sent, both not acknowledged
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || ::ioctl(fd, SIOCOUTQNSD, &notSent) != 0) return s;
  s.Known = true;
  s.Closed = info.tcpi_state == kTcpClose;
  s.InFlight = queued > notSent ? static_cast<uint64_t>(queued - notSent) : 0;
  s.SegmentsOut = info.tcpi_data_segs_out;
  s.RtoMs = info.tcpi_rto / 1000;
  return s;
}

bool StopSending(int fd) {
  // One byte a second: each segment sent from now on holds the next back
  // for as many seconds as it has bytes. (0 would mean no pacing at all.)
  const uint64_t rate = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, sizeof rate) == 0;
}

}  // namespace plat
