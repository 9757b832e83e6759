/*
 * Runs the main window inside the test process and lets tests watch it through its log files and
 * its connection list. The constructor sets up folder, application and command line before it
 * creates the form. The waiting methods poll: each look reads the log files afresh or takes the
 * connection list's lock for that look only.
 */
#include "InProcessServer.h"

#include <cstdlib>
#include <filesystem>

#include "ServerProcess.h"
#include "platform/Application.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "server/Msg_SvrConst.h"

namespace testing_support {
// The comma expression calls UseWindowFolder before the host is constructed, and still passes 0 to
// it. This relies on FDir being declared ahead of FHost.
InProcessServer::InProcessServer(InProcessOptions options)
    : FHost((UseWindowFolder(FDir.Path()), 0)) {
  plat::SetProgramFolder(FDir.Path());
  plat::Application.Initialize();
  plat::Application.Title = "Quillet Message Send Server";
  if (options.ListenPort.empty()) {
    FListenPort = FreePort();
    options.ListenPort = std::to_string(FListenPort);
  } else {
    FListenPort = plat::StrToIntDef(options.ListenPort, DEFAULT_LISTEN_PORT);
  }
  int gateway = options.GatewayPort ? options.GatewayPort : FreePort();
  plat::Application.CommandLine = "test x," + options.ServerId + "," + options.Seq + "," +
                                  options.ListenIp + ",," + options.ListenPort + "," +
                                  std::to_string(FHost.Handle()) + ",127.0.0.1," +
                                  std::to_string(gateway);
  if (options.BeforeCreate) options.BeforeCreate(FDir.Path());
  FForm = std::make_unique<TMainForm>();
}

InProcessServer::~InProcessServer() {
  // The form goes first, while the program folder is still set and the host and temp folder still
  // exist.
  FForm.reset();
  plat::SetProgramFolder("");
}

std::string InProcessServer::SystemLog() const {
  std::string all;
  for (const std::string& f : FindFiles(FDir.Path() + "Log/System", ".Log")) all += ReadFile(f);
  return all;
}

bool InProcessServer::WaitForLog(const std::string& utf8Text, std::chrono::milliseconds limit) const {
  // The log is CP949, so the text is converted once and then compared byte for byte.
  const std::string text = plat::Cp949(utf8Text);
  return WaitUntil([&] { return SystemLog().find(text) != std::string::npos; }, limit);
}

size_t InProcessServer::CountInLog(const std::string& utf8Text) const {
  return CountOccurrences(SystemLog(), plat::Cp949(utf8Text));
}

TestClient InProcessServer::LoggedInClient(const std::string& id, const std::string& name) {
  TestClient client(FListenPort);
  client.Send(LoginPacket(id, name));
  auto reply = client.Read(88);
  if (!reply || U32At(*reply, 0) != MSG_LOGINRESULT) throw std::runtime_error("no login reply");
  // The reply alone does not show that the list entry is complete, so this waits for an entry with
  // both the id and a login time. Peers without client data are passed over.
  bool filed = WaitUntil([&] {
    std::lock_guard<plat::TCriticalSection> g(*GPeerListLock);
    for (const TIdPeerThreadRef& peer : FForm->FPeerList->Items) {
      TClientInfo* info = ClientOf(*peer);
      if (info && info->Mem_ID == id && !info->Mem_LoginTime.empty()) return true;
    }
    return false;
  });
  if (!filed) throw std::runtime_error("login not filed");
  return client;
}

bool InProcessServer::WaitForConnections(size_t n, std::chrono::milliseconds limit) {
  return WaitUntil(
      [&] {
        // Every entry counts, logged in or not, and the number must be exactly n at the moment of
        // a look.
        std::lock_guard<plat::TCriticalSection> g(*GPeerListLock);
        return FForm->FPeerList->Items.size() == n;
      },
      limit);
}

}  // namespace testing_support
