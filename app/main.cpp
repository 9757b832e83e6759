// The program block: initialise the application, create the main window and
// run the message loop.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/Application.h"
#include "platform/IdThread.h"
#include "server/Msg_SvrMain.h"

namespace {

// One descriptor per client: take every descriptor the system allows.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Blocks from this size up (large packets, which come in bursts) are mapped
// for themselves and given back the moment they are freed; smaller ones
// reuse the allocator's memory, which a thread of its own trims after large
// frees (TClientMemory). Fixed here: the allocator would otherwise raise the
// size after each such block freed, and keep the next large packets' memory
// in its arenas for good. Free memory at an arena's top is kept up to twice
// the size, as the allocator's own rule has it.
constexpr int kMapThreshold = 256 << 10;

// The main window while the message loop may run; signals reach it through
// the main thread.
std::atomic<TMainForm*> gMainForm{nullptr};

// SIGINT and SIGTERM run the same ordered shutdown as the host's close
// request, on the main thread; without a window they end the loop. A send
// that waits for a peer gives up first: a close by signal waits for nobody.
void RequestClose() {
  plat::Application.AbandonSends();
  plat::Application.Post([] {
    if (TMainForm* form = gMainForm.load())
      form->WMSvrClose();
    else
      plat::Application.Terminate();
  });
}

// Takes SIGINT and SIGTERM on a thread of its own. SIGUSR1 also comes here,
// since the watcher sends it to itself to end at program end; one from
// anybody else is ignored. Every other signal keeps its default action.
class SignalWatcher {
 public:
  SignalWatcher() {
    sigemptyset(&FSet);
    sigaddset(&FSet, SIGINT);
    sigaddset(&FSet, SIGTERM);
    sigaddset(&FSet, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &FSet, nullptr);  // inherited by every later thread
  }
  void Start() {
    FThread = std::thread([this] {
      for (;;) {
        int sig = 0;
        if (sigwait(&FSet, &sig) != 0) return;
        if (sig != SIGUSR1)
          RequestClose();
        else if (FStopping.load())
          return;
      }
    });
  }
  ~SignalWatcher() {
    if (FThread.joinable()) {
      FStopping.store(true);  // before the signal: the one after it is ours
      pthread_kill(FThread.native_handle(), SIGUSR1);
      FThread.join();
    }
  }

 private:
  sigset_t FSet;
  std::atomic<bool> FStopping{false};
  std::thread FThread;
};

std::string JoinArguments(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything can fail: the secrets leave the environment at once.
  TMainForm::TakeInstallationSecrets();
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, 2 * kMapThreshold);
  SignalWatcher signals;
  RaiseDescriptorLimit();
  plat::Application.Initialize();
  plat::Application.CommandLine = JoinArguments(argc, argv);
  plat::Application.Title = "Quillet Message Send Server";
  signals.Start();
  {
    TMainForm mainForm;
    gMainForm.store(&mainForm);
    if (!plat::Application.Terminated()) {
      mainForm.FormShow();
      plat::Application.Run();
    }
    gMainForm.store(nullptr);
  }
  plat::EndSelfFreeingThreads();
  return plat::Application.ExitCode.load();
}
