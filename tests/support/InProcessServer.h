// The server's main window created inside the test process: its files go to a
// temp folder, its host is a TestHost, and the test's thread is the main
// thread. For behaviour that end-to-end runs cannot reach or time (the
// connection list, broadcasts, read limits under a manual clock).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Packets.h"
#include "TempDir.h"
#include "TestClient.h"
#include "TestHost.h"
#include "server/Msg_SvrMain.h"

namespace testing_support {

struct InProcessOptions {
  std::string ServerId = "S01";
  std::string Seq = "3";
  std::string ListenIp = "127.0.0.1";
  std::string ListenPort;  // empty: a free port
  int GatewayPort = 0;     // 0: a port nobody listens on
  // Runs with the program folder before the window is created (to lay out
  // files the start-up reads, such as the event settings).
  std::function<void(const std::string& folder)> BeforeCreate;
};

class InProcessServer {
 public:
  explicit InProcessServer(InProcessOptions options = {});
  ~InProcessServer();

  TMainForm& Form() { return *FForm; }
  TestHost& Host() { return FHost; }
  const std::string& Folder() const { return FDir.Path(); }
  int ListenPort() const { return FListenPort; }

  // Starts the client listener as the gateway's start command would.
  void StartListener() { FForm->StartMsgServer(); }
  // The system log so far (CP949), read from its file.
  std::string SystemLog() const;
  // Waits until the system log holds the text (UTF-8, converted here).
  bool WaitForLog(const std::string& utf8Text,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // How often the text (UTF-8) stands in the system log.
  size_t CountInLog(const std::string& utf8Text) const;

  // A client connected to the listener and logged in under id (the reply is
  // read and checked); waits until the server has filed the login.
  TestClient LoggedInClient(const std::string& id, const std::string& name = "Name");
  // Waits until the connection list holds n entries.
  bool WaitForConnections(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  TempDir FDir;
  TestHost FHost;
  int FListenPort = 0;
  std::unique_ptr<TMainForm> FForm;
};

}  // namespace testing_support
