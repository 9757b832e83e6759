#include "IdTCPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Clock.h"

namespace plat {
namespace {

// Small stacks, so that tens of thousands of connections fit in memory; the
// sanitizers need more room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kPeerStackSize = 1 << 20;
#else
constexpr size_t kPeerStackSize = 128 << 10;
#endif

struct PeerStart {
  TIdTCPServer* Server;
  TIdPeerThreadRef Peer;
};

// Whether descriptor fd lies among the last `reserved` below the soft limit
// (read each time: it may be changed while the server runs). Meant for a
// descriptor on the lowest free number, so that every one below it is in use.
bool InReserve(int fd, int reserved) {
  rlimit lim{};
  if (reserved <= 0 || ::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
    return false;
  return static_cast<rlim_t>(fd) + static_cast<rlim_t>(reserved) >= lim.rlim_cur;
}

// An accept picks its descriptor's number when it begins to wait, not when
// the connection comes: descriptors closed meanwhile may have left lower
// numbers free. Moves fd to the lowest free number when that is lower.
int OnLowestNumber(int fd) {
  int low = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (low < 0) return fd;
  ::close(low < fd ? fd : low);
  return std::min(fd, low);
}

}  // namespace

TIdPeerThread::TIdPeerThread(int fd, TIdTCPServer&) : FConnection(fd) {}

TIdTCPServer::TIdTCPServer() {
  FBacklogs.OnCut = [this](TIdTCPConnection& c, TIdTCPConnection::TCut why, size_t waiting) {
    if (OnWriteCut) OnWriteCut(*static_cast<TIdPeerThread*>(c.Owner()), why, waiting);
  };
}

TIdTCPServer::~TIdTCPServer() {
  SetActive(false);
  EndBacklogs();
}

void TIdTCPServer::SetActive(bool on) {
  std::lock_guard<std::mutex> a(FActivation);
  if (on == FActive.load()) return;
  if (on) {
    TIdSocketHandle binding = Bindings.empty() ? TIdSocketHandle{} : Bindings.front();
    // Never cut to 16 bits: a port outside the range is one that cannot be bound.
    if (binding.Port < 0 || binding.Port > 65535) throw EIdSocketError(EINVAL);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(binding.Port));
    if (binding.IP.empty()) {
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, binding.IP.c_str(), &addr.sin_addr) != 1) {
      throw EIdSocketError(EADDRNOTAVAIL);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw EIdSocketError(errno);
    // Lets a restarted server take its port while old connections linger in
    // TIME_WAIT; on Linux it never lets two listeners share a port.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Every accepted connection inherits a send buffer of a fixed, modest
    // size, rather than one the kernel lets grow to megabytes that nothing
    // of ours sees or bounds.
    const int sendBuffer = SendBuffer;
    if (sendBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, ListenQueue) != 0) {
      int err = errno;
      ::close(fd);
      throw EIdSocketError(err);
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    FBoundPort.store(ntohs(bound.sin_port));
    FListenFd = fd;
    FBacklogs.Start();
    {
      std::lock_guard<std::mutex> g(FReapLock);
      FReaping = true;
    }
    FReaper = std::thread([this] { ReapLoop(); });
    FActive.store(true, std::memory_order_release);
    FAcceptThread = std::thread([this] { AcceptLoop(); });
    return;
  }

  FActive.store(false, std::memory_order_release);
  ::shutdown(FListenFd, SHUT_RDWR);  // wakes the blocked accept
  if (FAcceptThread.joinable()) FAcceptThread.join();
  ::close(FListenFd);
  FListenFd = -1;
  {
    std::lock_guard<std::mutex> g(FThreads.FLock);
    for (const TIdPeerThreadRef& peer : FThreads.Items) {
      peer->FTerminated.store(true, std::memory_order_release);
      peer->Connection().Disconnect();
    }
  }
  {
    std::unique_lock<std::mutex> g(FReapLock);
    FReaping = false;
    FReapCond.notify_all();
  }
  if (FReaper.joinable()) FReaper.join();
}

void TIdTCPServer::AcceptLoop() {
  // A descriptor kept in reserve: when the table is full, it is given up for
  // a moment so that a waiting connection can be taken and closed at once,
  // and its client sees a refusal instead of a hang.
  int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  bool exhausted = false;  // within an episode of failed accepts
  while (FActive.load(std::memory_order_acquire)) {
    int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (!FActive.load()) break;
      if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) continue;
      if (!exhausted && OnAcceptError) OnAcceptError(err);
      exhausted = true;
      if (spare < 0) {
        TheClock().SleepMs(10);  // no reserve: let connections end first
        spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        continue;
      }
      ::close(spare);
      fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        continue;
      }
      // Descriptors freed up meanwhile: the reserve is made again and the
      // connection served. Otherwise it is refused, and its descriptor
      // becomes the reserve again.
      spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (spare < 0) {
        ::close(fd);
        spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        continue;
      }
    }
    if (InReserve(fd, ReservedDescriptors)) fd = OnLowestNumber(fd);
    if (InReserve(fd, ReservedDescriptors)) {
      // The rest of the program needs these more than one more connection
      // does.
      ::close(fd);
      if (!exhausted && OnAcceptError) OnAcceptError(EMFILE);
      exhausted = true;
      continue;
    }
    exhausted = false;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto peer = std::make_shared<TIdPeerThread>(fd, *this);
    peer->FConnection.UseBacklog(
        &FBacklogs, std::shared_ptr<TIdTCPConnection>(peer, &peer->FConnection), peer.get());
    peer->FRunning.store(true, std::memory_order_release);
    AddPeer(peer);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kPeerStackSize);
    auto* start = new PeerStart{this, peer};
    {
      std::lock_guard<std::mutex> g(FReapLock);
      ++FLive;
    }
    pthread_t handle;
    int rc = pthread_create(&handle, &attr, &TIdTCPServer::PeerMain, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete start;
      {
        std::lock_guard<std::mutex> g(FReapLock);
        --FLive;
        FReapCond.notify_all();
      }
      peer->FRunning.store(false, std::memory_order_release);
      RemovePeer(peer.get());
      peer->Connection().DisconnectSocket();
    }
  }
  if (spare >= 0) ::close(spare);
}

void* TIdTCPServer::PeerMain(void* arg) {
  auto* start = static_cast<PeerStart*>(arg);
  TIdTCPServer* server = start->Server;
  TIdPeerThreadRef peer = std::move(start->Peer);
  delete start;
  // The thread's own identity: the creator's copy of the handle may not be
  // stored yet.
  const pthread_t self = pthread_self();
  server->RunPeer(peer);
  peer.reset();  // the object lives on while others hold it
  server->Finished(self);
  return nullptr;
}

void TIdTCPServer::RunPeer(const TIdPeerThreadRef& peer) {
  peer->FThreadID.store(static_cast<uint32_t>(::syscall(SYS_gettid)), std::memory_order_release);
  try {
    if (OnConnect) OnConnect(*peer);
    while (peer->Connection().Connected() && !peer->Terminated()) {
      if (OnExecute) OnExecute(*peer);
    }
  } catch (const std::exception& e) {
    try {
      if (OnException) OnException(*peer, e);
    } catch (...) {
    }
  }
  try {
    if (OnDisconnect) OnDisconnect(*peer);
  } catch (...) {
  }
  RemovePeer(peer.get());
  peer->Connection().Disconnect();
  peer->FRunning.store(false, std::memory_order_release);
}

void TIdTCPServer::AddPeer(const TIdPeerThreadRef& peer) {
  std::lock_guard<std::mutex> l(FThreads.FLock);
  // A new connection has the empty key, which sorts first.
  if (ListGuard) ListGuard->Enter();
  FThreads.Items.insert(FThreads.Items.begin(), peer);
  if (ListGuard) ListGuard->Leave();
}

void TIdTCPServer::RemovePeer(const TIdPeerThread* peer) {
  std::lock_guard<std::mutex> l(FThreads.FLock);
  if (ListGuard) ListGuard->Enter();
  auto& items = FThreads.Items;
  auto it = std::find_if(items.begin(), items.end(),
                         [peer](const TIdPeerThreadRef& p) { return p.get() == peer; });
  if (it != items.end()) items.erase(it);
  if (ListGuard) ListGuard->Leave();
}

void TIdTCPServer::Finished(pthread_t handle) {
  std::lock_guard<std::mutex> g(FReapLock);
  FToJoin.push_back(handle);
  --FLive;
  FReapCond.notify_all();
}

void TIdTCPServer::ReapLoop() {
  std::unique_lock<std::mutex> g(FReapLock);
  for (;;) {
    FReapCond.wait(g, [this] { return !FToJoin.empty() || (!FReaping && FLive == 0); });
    std::vector<pthread_t> handles;
    handles.swap(FToJoin);
    g.unlock();
    for (pthread_t h : handles) pthread_join(h, nullptr);
    g.lock();
    if (!FReaping && FLive == 0 && FToJoin.empty()) return;
  }
}

}  // namespace plat
