// Command codes of both links, window messages to and from the host, and the
// server's other fixed numbers. Codes that share a name carry their number
// as a suffix after the first.
#pragma once

#include <cstdint>

// ---- Commands
constexpr uint32_t DB_BUDDYCHANGE = 124;
constexpr uint32_t DB_GET_USERDATA = 144;
constexpr uint32_t DB_GET_USERDATA_172 = 172;
constexpr uint32_t MSG_1005 = 1005;
constexpr uint32_t MSG_LOGIN = 1006;
constexpr uint32_t MSG_LOGINRESULT = 1007;
constexpr uint32_t MSG_LOGOUT = 1008;
constexpr uint32_t MSG_CURSTATE = 1010;
constexpr uint32_t MSG_WRITEDATA = 1011;       // to and from the gateway
constexpr uint32_t MSG_WRITEDATA_1012 = 1012;  // from a client
constexpr uint32_t MSG_1013 = 1013;
constexpr uint32_t MSG_1017 = 1017;
constexpr uint32_t MSG_CONFIRMMSG = 1018;
constexpr uint32_t MSG_1019 = 1019;
constexpr uint32_t MSG_1023 = 1023;
constexpr uint32_t ILJUNG_WRITEDATA = 1026;
constexpr uint32_t ILJUNG_WRITEDATA_1027 = 1027;
constexpr uint32_t ILJUNG_WRITEDATA_1029 = 1029;
constexpr uint32_t MSG_CURALIAS = 1030;
constexpr uint32_t RESERVEMSG_WRITEDATA = 1032;
constexpr uint32_t MSG_1033 = 1033;
constexpr uint32_t MSG_FILEDATA = 1045;
constexpr uint32_t MSG_PING = 1060;
constexpr uint32_t MSG_PINGREPLY = 1062;
constexpr uint32_t MSG_CURSTATELIST = 1077;
constexpr uint32_t MSG_STATEREPORT = 1097;
constexpr uint32_t MSG_KEEPALIVE = 1099;
constexpr uint32_t RESERVEILJUNG_WRITEDATA = 1126;
constexpr uint32_t RESERVEILJUNG_WRITEDATA_1127 = 1127;
constexpr uint32_t RESERVEILJUNG_WRITEDATA_1129 = 1129;
constexpr uint32_t MSG_POLLSEND = 1140;
constexpr uint32_t MSG_POLLSELECT = 1142;
constexpr uint32_t ADMIN_SERVER_REGISTER = 1201;
constexpr uint32_t ADMIN_SERVER_START = 1203;
constexpr uint32_t ADMIN_SERVER_DISCONNECT = 1205;
constexpr uint32_t ADMIN_USER_LOGIN = 1211;
constexpr uint32_t ADMIN_USER_DUP_USER = 1215;
constexpr uint32_t MSG_ACK = 1500;
constexpr uint32_t CHAT_DATA = 2003;
constexpr uint32_t CHAT_DATA_2010 = 2010;
constexpr uint32_t NOTES_MSG = 3001;
constexpr uint32_t MSSQL_MSG = 3201;
constexpr uint32_t HTTP_MSG = 3301;
constexpr uint32_t ORACLE_MSG = 3401;
constexpr uint32_t LINKAGE_MSG = 3501;
constexpr uint32_t BOARD_READMESSAGE = 4051;
constexpr uint32_t BOARD_READMESSAGE_4053 = 4053;
constexpr uint32_t BOARD_READMESSAGE_4055 = 4055;
constexpr uint32_t BOARD_READMESSAGE_4056 = 4056;
constexpr uint32_t MSG_4054 = 4054;
constexpr uint32_t MSG_6001 = 6001;

// ---- Window messages (WM_USER is 0x400)
constexpr uint32_t WM_SVR_SETBOUNDS = 0x401;  // WM_USER+1
constexpr uint32_t WM_SVR_STARTED = 0x41F;    // WM_USER+31
constexpr uint32_t WM_SVR_CLOSE = 0x42B;      // WM_USER+43
constexpr uint32_t WM_SVR_CREATED = 0x42C;    // WM_USER+44

// ---- WM_COPYDATA kinds
constexpr int32_t COPYDATA_STOP_SERVER = 1056;
constexpr int32_t COPYDATA_STOP_RESULT = 1057;
constexpr int32_t COPYDATA_USER_INFO = 1058;
constexpr int32_t COPYDATA_USER_INFO_DONE = 1059;

// ---- Other fixed numbers
constexpr int32_t GATEWAY_CLIENT_DISABLE = 100;  // the gateway client's Tag while reconnecting
constexpr int32_t DEFAULT_GATEWAY_PORT = 6011;
constexpr int32_t DEFAULT_LISTEN_PORT = 12571;
constexpr int32_t DEFAULT_REGISTER_PORT = 12550;
constexpr int64_t GATEWAY_CONNECT_TIMEOUT_MS = 5000;
constexpr int64_t RECONNECT_INTERVAL_MS = 4000;
constexpr int64_t CLIENT_HEADER_WAIT_MS = 120000;
