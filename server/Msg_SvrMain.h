// TMainForm: the server's main window and everything it drives.
//
// One class whose methods live in several source files by concern:
//   MainForm.cpp        construction, window messages, program end
//   Startup.cpp         FormCreate, FormShow, the command line
//   LogFacade.cpp       the two log writers and the lines every thread logs
//   GatewayLink.cpp     connecting and registering with the gateway, reconnecting
//   ClientListener.cpp  the client listener and its connection events
//   PeerList.cpp        the sorted connection list, look-up, broadcasts
//   ClientDispatch.cpp  the client command dispatcher and login
//   ClientForward.cpp   client packets passed on to the gateway
//   LocalRelay.cpp      chat, file data and MSG_6001 from clients
//   Delivery.cpp        gateway packets handed to the users connected here
//   Repack.cpp          the repack family
//   EventSettings.cpp   the event settings and the installation secrets
//   EventRecords.cpp    the event records
//   HostRequests.cpp    the host's requests, the hidden diagnostic buttons
//   Shutdown.cpp        the ordered shutdown that closing the window runs
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ClientInfo.h"
#include "LostReturns.h"
#include "Msg_SvrRecord.h"
#include "platform/Application.h"
#include "platform/Forms.h"
#include "platform/IdTCPClient.h"
#include "platform/IdTCPServer.h"
#include "platform/ThreadList.h"
#include "shared/Kv_LogThread.h"

class TGateWayBufferThread;
class TGateWayWriteThread;
class TGateWayProcessThread;
class TGateWayStatusThread;
class TGateWayobserverThread;

using plat::TIdPeerThread;
using plat::TIdPeerThreadRef;

// The write-marker cell: the connections that have a watched packet
// waiting for their client, each with where its newest watched packet ends
// in its output. A write never stays under way (it hands its packet over at
// once), so what the cell marks is a watched packet that has not gone out
// whole: a writer marks it as soon as its write has returned, and a write
// that went out whole leaves the cell as it was. A connection's output goes
// out in order, so its newest mark waits as long as any of its marks does;
// a mark counts as gone once its packet has gone out or its connection has
// ended. Holding the connection keeps it valid while the watchdog reads its
// ID and closes its socket. The cell's lock is a leaf: nothing is taken
// while it is held.
class TSuspectCell {
 public:
  struct TMark {
    TIdPeerThreadRef Peer;
    uint64_t End = 0;    // where the packet ends in the connection's output
    uint64_t Order = 0;  // higher for a mark made or renewed later
  };

  // Marks the packet ending at end of peer's output. Any writer.
  void Mark(TIdPeerThreadRef peer, uint64_t end) {
    std::lock_guard<std::mutex> g(FLock);
    TMark& mark = FMarks[peer.get()];
    if (!mark.Peer) mark.Peer = std::move(peer);
    mark.End = std::max(mark.End, end);
    mark.Order = ++FOrder;
  }
  // Every connection whose marked packet still waits, in no particular
  // order; the marks that are gone are let go of. The watchdog.
  std::vector<TMark> Waiting() {
    std::vector<TMark> waiting, gone;  // gone: let go of outside the lock
    std::lock_guard<std::mutex> g(FLock);
    for (auto it = FMarks.begin(); it != FMarks.end();) {
      if (Waiting(it->second)) {
        waiting.push_back(it->second);
        ++it;
      } else {
        gone.push_back(std::move(it->second));
        it = FMarks.erase(it);
      }
    }
    return waiting;
  }
  // Empties the cell (the watchdog after an error of its own).
  void Clear() {
    std::unordered_map<const TIdPeerThread*, TMark> gone;
    std::lock_guard<std::mutex> g(FLock);
    gone.swap(FMarks);
  }
  // The mark's packet still waits in a connection that has not ended.
  static bool Waiting(const TMark& mark) {
    return mark.Peer && mark.Peer->Connection().Waiting(mark.End);
  }

 private:
  std::mutex FLock;
  std::unordered_map<const TIdPeerThread*, TMark> FMarks;  // FLock
  uint64_t FOrder = 0;                                      // FLock
};

// The connection-list lock (created by FormCreate, freed at program end once
// no thread can take it) and the event switches (set once at start-up).
extern plat::TCriticalSection* GPeerListLock;
extern bool GEventChatSent;
extern bool GEventMsgSent;
extern bool GEventPollSent;
extern bool GEventUserLogin;

class TMainForm : public plat::TForm {
 public:
  // Runs FormCreate, as the window's create handler. Main thread.
  TMainForm();
  // The program's end: switches the listener off, ends every thread the
  // window started and waits for them. Main thread.
  ~TMainForm() override;

  // ---- Start-up, command line and log facade (main thread unless noted)
  void FormCreate();
  void FormShow();
  bool ParseCommandLine();
  // Separators among the first Trim(text).size() characters. Any thread.
  static int32_t CountSeparators(const std::string& text, const std::string& separator);
  // The next item of a separated list from position, bounded by limit and by
  // the text's end; moves position past it. Any thread.
  static void NextToken(const std::string& text, const std::string& separator,
                        int32_t& position, int32_t limit, std::string& item);
  void StartLogThreads();
  void StopLogThreads();
  // Queue one line; any thread; never raises or waits.
  void AddSystemLog(const std::string& line);
  void AddEventLog(const std::string& record);
  // Makes the calling thread hold its system-log lines back until
  // SendHeldSystemLog: a client connection thread hands over the lines of
  // the packets its client sent together at once. Connection thread only.
  void HoldSystemLogOnThisThread();
  // Hands the lines the calling thread holds back to the system log, in
  // order, without waiting; trim gives their memory back too (the thread is
  // about to wait).
  void SendHeldSystemLog(bool trim = false);
  void LogAmountData(const std::string& kind, const std::string& userId,
                     const std::string& unused, const std::string& detail,
                     const std::string& address);
  // Takes the two installation secrets out of the environment (wiped there)
  // and keeps them for LoadEventSettings; a secret set again since replaces
  // the kept one. The program block calls it first, before anything can
  // fail. Main thread, while no other thread reads the environment.
  static void TakeInstallationSecrets();
  // Sets the event switches from ZuLogManagerDB.tdb beside the program with
  // the kept database password, which is wiped then; the pass phrase goes to
  // the event-content cipher (secrets still in the environment are taken
  // first). Only ever turns switches on; reports nothing.
  void LoadEventSettings();

  // ---- Gateway link (main thread)
  void GateWayConnect();
  void GateWayObserverThreadStart();
  void GateWayProcessThreadStart();
  void GateWayStatusThreadStart();
  void GateWayBufferThreadStart();
  void GateWayWriteThreadStart();
  void Timer2Timer();
  // Queues a whole packet for the gateway writer; without a writer nothing
  // happens. Any thread; never waits (a client connection thread holds what
  // finds no room until SendHeldWork, TGateWayWriteThread::GateWayWrite).
  void GateWayWrite(const uint8_t* bytes, uint32_t count);
  // The same, handing over a packet whose whole length is the count.
  void GateWayWrite(TBytes&& packet);
  // The same for the packet of header and the header.Size - 8 bytes at body.
  void GateWayWrite(const TPacketHeader& header, const uint8_t* body);
  // On a client connection thread, what it held back goes now (what a
  // client sent together goes out together): its log lines, its packets for
  // the gateway, its client's acknowledgements; a wait for room in the
  // gateway's or the log's queue comes only once everything else has gone.
  // Client connection thread only.
  void SendHeldWork(bool trim = false);
  // Sends the replies this client connection thread held back for its own
  // client (never waits; a failed write shows at the next read).
  static void FlushOwnReplies();

  // ---- Client listener (connection threads unless noted)
  // Gateway reader thread or main thread; never raises.
  void StartMsgServer();
  void TCP_MsgServerConnect(TIdPeerThread& AThread);
  void TCP_MsgServerExecute(TIdPeerThread& AThread);
  void TCP_MsgServerDisconnect(TIdPeerThread& AThread);
  void TCP_MsgServerException(TIdPeerThread& AThread, const std::exception& AException);

  // ---- Connection list, look-up and broadcasts
  static int32_t CompareClientID(const TIdPeerThread& a, const TIdPeerThread& b);
  // The connection logged in under Trim(id), or nullptr. Any thread.
  TIdPeerThreadRef FindPeer(plat::TIdPeerList& list, const std::string& id);
  // Write one packet to every logged-in client under the write marker;
  // dispatcher or status batcher thread. cell may be null (no watchdog).
  void BroadcastCopy(const uint8_t* packet, int32_t length, TSuspectCell* cell);
  void BroadcastBuffer(const uint8_t* packet, int32_t length, TSuspectCell* cell);
  void NotifyDuplicateUser(const uint8_t* packet, uint32_t size, TSuspectCell* cell);
  // One packet to a client under the write marker (cell may be null);
  // never waits for the client. Raises when the write fails.
  static void WriteMarked(TIdPeerThread& peer, const TIdPeerThreadRef& ref,
                          const plat::TOutPacket& packet, TSuspectCell* cell);
  // A connection cut because its client took no bytes, let its backlog pass
  // its bound, or held the most while all clients' memory was past its
  // budget: one line. Any thread.
  void WriteCut(TIdPeerThread& AThread, plat::TIdTCPConnection::TCut why, size_t waiting);

  // ---- Client command dispatcher (the client's connection thread)
  bool ProcessClientCommand(TIdPeerThread& AThread, uint32_t Cmd, const TPacketHeader& header);
  // Before the body of a packet that goes on to the gateway whole is read:
  // waits for room for it in the gateway's queue (the rest of the packet
  // stays in the socket meanwhile). Raises EIdNotConnected when the
  // connection ends first.
  void ReserveGatewayRoom(TIdPeerThread& AThread, const TPacketHeader& header);
  void HandleMsg1033(TIdPeerThread& AThread, const TPacketHeader& header);

  // ---- Client packets forwarded to the gateway (the client's connection thread)
  void HandleWriteData(TIdPeerThread& AThread, const TPacketHeader& header);
  void HandleReserveMsg(TIdPeerThread& AThread, const TPacketHeader& header);
  void HandleIljungData(TIdPeerThread& AThread, const TPacketHeader& header);
  void HandlePollSend(TIdPeerThread& AThread, const TPacketHeader& header);
  void HandlePollSelect(TIdPeerThread& AThread, const TPacketHeader& header);
  void HandleConfirmMsg(TIdPeerThread& AThread, const uint8_t* packet);

  // ---- Chat, file data and MSG_6001 from clients (the sender's connection
  // thread): written to the recipients connected here, the rest returned to
  // the gateway in one rebuilt copy. No answer to the sender.
  void HandleChatData(TIdPeerThread& AThread, const TPacketHeader& header);
  void HandleFileData(TIdPeerThread& AThread, const TPacketHeader& header);
  void HandleMsg6001(TIdPeerThread& AThread, const TPacketHeader& header);

  // ---- Delivery of gateway packets (the gateway dispatcher thread): each
  // takes the whole packet (header.Size bytes, left unchanged) and hands it to
  // the users connected here; most return the recipients they did not reach.
  // The members with a cell write under the write marker (cell may be null:
  // no watchdog).
  void DeliverIljungData(const uint8_t* packet, const TPacketHeader& header);
  void DeliverNotesMsg(const uint8_t* packet, const TPacketHeader& header);
  void DeliverLinkageMsg(const uint8_t* packet, const TPacketHeader& header, TSuspectCell* cell);
  void DeliverHttpMsg(const uint8_t* packet, const TPacketHeader& header);
  void DeliverMssqlMsg(const uint8_t* packet, const TPacketHeader& header);
  void DeliverOracleMsg(const uint8_t* packet, const TPacketHeader& header);
  void DeliverMsg6001(const uint8_t* packet, const TPacketHeader& header, TSuspectCell* cell);
  void DeliverPollSend(const uint8_t* packet, const TPacketHeader& header);
  void DeliverPollSelect(const uint8_t* packet, const TPacketHeader& header);
  void DeliverWriteData(const uint8_t* packet, const TPacketHeader& header, TSuspectCell* cell);
  void DeliverBoardMessage(const uint8_t* packet, const TPacketHeader& header);
  void DeliverMsg4054(const uint8_t* packet, const TPacketHeader& header);
  void DeliverFileData(const uint8_t* packet, const TPacketHeader& header, TSuspectCell* cell);
  // Chat: written to every recipient here with its whole list; nothing back.
  void DeliverChatData(const uint8_t* packet, const TPacketHeader& header, TSuspectCell* cell);
  // A read receipt: to its target here, else back to the gateway (136 bytes).
  void DeliverConfirmMsg(const uint8_t* packet, const TPacketHeader& header, TSuspectCell* cell);

  // ---- The repack family: a recipient packet copied with a new recipient
  // list, one rule for every head layout (RecipientPacket.h). The target must
  // hold head, parts and list. Any thread.
  static int32_t RepackWriteData(const uint8_t* src, uint8_t* dst, const std::string& list);
  // The same into dst, resized to exactly the rebuilt packet.
  static int32_t RepackWriteDataStream(const TBytes& src, TBytes& dst, const std::string& list);
  static int32_t RepackIljungData(const uint8_t* src, uint8_t* dst, const std::string& list);
  static int32_t RepackPollSend(const uint8_t* src, uint8_t* dst, const std::string& list);
  static int32_t RepackPollSelect(const uint8_t* src, uint8_t* dst, const std::string& list);
  static int32_t RepackBoardMessage(const uint8_t* src, uint8_t* dst, const std::string& list);
  static int32_t RepackMsg4054(const uint8_t* src, uint8_t* dst, const std::string& list);
  static int32_t RepackLinkageMsg(const uint8_t* src, uint8_t* dst, const std::string& list);
  static int32_t RepackHttpMsg(const uint8_t* src, uint8_t* dst, const std::string& list);
  static int32_t RepackMssqlMsg(const uint8_t* src, uint8_t* dst, const std::string& list);
  static int32_t RepackOracleMsg(const uint8_t* src, uint8_t* dst, const std::string& list);
  static int32_t RepackChatData(const uint8_t* src, uint8_t* dst, const std::string& list);
  static int32_t RepackMsg6001(const uint8_t* src, uint8_t* dst, const std::string& list);

  // ---- Event records: each builds its record and queues it for the event
  // log; each does nothing while its switch is off, and nothing for a packet
  // whose parts and list do not lie inside size. The sending client's
  // connection thread, which alone writes the client record they read.
  void EventUserLogin(TIdPeerThread& AThread);
  // packet: the whole reserved message (1032) as received, size bytes.
  void EventMsgSent(TIdPeerThread& AThread, const uint8_t* packet, size_t size);
  // packet: the whole poll (1140) as received, size bytes.
  void EventPollSent(TIdPeerThread& AThread, const uint8_t* packet, size_t size);
  // packet: the whole chat packet as received (header included), size bytes.
  // Checks every condition of the chat record itself: GEventChatSent on,
  // Cmd in the packet not 2010, content (cut at a NUL) none of the four
  // special contents, ChatTag not beginning "_AV_" or "_SP_". The chat
  // handler may therefore call it for every chat with a counted recipient,
  // before its traffic line and before serving anybody.
  void EventChatSent(TIdPeerThread& AThread, const uint8_t* packet, size_t size);

  // ---- Host-window requests, diagnostics and shutdown (main thread, inside
  // the window's message handling)
  // WM_COPYDATA from the host: stops the listener or writes the user list.
  // Result 0 in every case.
  int64_t WMCopyData(const plat::TMessage& message);
  // WM_SVR_SETBOUNDS: ignored, the bounds stay as they are.
  void WMSvrSetBounds();
  // WM_SVR_CLOSE: closes the main window, which runs the shutdown once and
  // ends the program.
  void WMSvrClose();
  // WM_COPYDATA to target with wParam 0 and one little-endian int32.
  void SendCopyDataInt(plat::HWND target, int32_t kind, int32_t value);
  void StopMsgServer();
  // Rewrites "UserInfo.Tmp" beside the program. Raises plat::EInOutError when
  // the file cannot be created or closed.
  void WriteUserInfoFile();
  // The ordered shutdown; always allows the close.
  void FormCloseQuery(bool& CanClose);
  void Button2Click();  // "Server Start"
  void Button3Click();  // the connected-user dump
  void Button4Click();  // two addresses

  // ---- Settings (fixed after FormCreate; read without locks)
  std::string FServerId, FServerSeq, FListenIp, FAltIp, FListenPort, FHostWnd, FGateWayHost,
      FGateWayPort;
  int32_t FServerSeqNo = 0;

  // ---- State
  bool FFirstShow = false;                  // main thread
  bool FCloseStarted = false;               // main thread: the close has begun
  std::atomic<bool> FClosing{false};        // written on the main thread
  std::atomic<bool> FReconnected{false};
  std::atomic<bool> FStopReconnect{false};
  std::atomic<bool> FConnecting{false};     // a GateWayConnect is under way
  std::atomic<TLogThread*> FSystemLog{nullptr};
  std::atomic<TLogThread*> FEventLog{nullptr};
  // Packets client connections lost, on their way back to the gateway.
  TLostReturns FLostReturns{*this};

  // ---- Components
  plat::TPanel PA_Title;
  plat::TMemo ME_log;
  plat::TIdTCPServer TCP_MsgServer;
  plat::TIdPeerList* FPeerList = nullptr;  // set once, by the constructor
  plat::TIdTCPClient GateWayTCPClient;
  plat::TTimer Timer2;

  // ---- Gateway threads: set by their starters, cleared when each ends.
  std::atomic<TGateWayobserverThread*> FGateWayObserverThread{nullptr};
  std::atomic<TGateWayProcessThread*> FGateWayProcessThread{nullptr};
  std::atomic<TGateWayStatusThread*> FGateWayStatusThread{nullptr};
  std::atomic<TGateWayBufferThread*> FGateWayBufferThread{nullptr};
  std::atomic<TGateWayWriteThread*> FGateWayWriteThread{nullptr};

 protected:
  int64_t WndProc(const plat::TMessage& m) override;

 private:
  TLogThread* NewLogThread(const std::string& prefix, const std::string& dir, plat::TMemo* memo,
                           bool stamp, std::atomic<TLogThread*>& reference);
  // The opening every event record shares: event, server, time, sender.
  std::string EventHead(const char* event, TIdPeerThread& AThread) const;
  void Login(TIdPeerThread& AThread, const TPacketHeader& header);
  // MSG_ACK for a handled packet.
  void Acknowledge(TIdPeerThread& AThread);
  void CurState(TIdPeerThread& AThread, const TPacketHeader& header);
  void CurAlias(TIdPeerThread& AThread, const TPacketHeader& header);
  void StateReport(TIdPeerThread& AThread, const TPacketHeader& header);
  // Runs the shutdown unless it has begun already; quits the message loop
  // when it allows the close.
  void CloseMainWindow();
  void BroadcastWalk(const uint8_t* packet, int32_t length, TSuspectCell* cell,
                     const std::string& prefix);
  // Re-sorts the list after AThread's key changed; both list locks held.
  void ResortAfterLogin(TIdPeerThread& AThread);
};
