// Control protocol server: the UDP socket on the group 239.255.255.250 port 8002, its receive
// thread "protocolServer", request screening and addressing, the command table and the
// operations table through which the commands reach the device.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "Protocol/protocol_frame.h"
#include "media/media_signal.h"

// --- records exchanged with the operations ----------------------------------------------------

struct PROTOCOL_DEVICE_INFO_S {
  char azDeviceId[32];
  char azAlias[32];
  char azChip[32];
  int32_t s32Id;
  char azDevType[32];
  char azStatus[32];
  char azVersion[32];
  char azModel[32];
  int32_t as32Up[3];
  int32_t s32Voltage;
  int32_t s32Lcd;
  int32_t s32Led;
  int32_t s32SerialBr, s32SerialBs, s32SerialPa, s32SerialSb;
  int32_t s32Edid;
  int32_t s32AudioInput;
  char azTx[32];
  int32_t s32Scale, s32VideoMode, s32Rotate, s32Button, s32Ir, s32Osd, s32VideoOutput, s32VideoMute, s32VideoPause;
  int32_t s32AudioFormat;
};

struct PROTOCOL_NET_INFO_S {
  uint8_t bDhcpServer;
  uint8_t bStatic;
  char azAddr[32];
  char azMask[32];
  char azGateway[32];
  char azMac[32];
  int32_t s32HttpPort;
};

struct PROTOCOL_DEC_PARAMS_S {
  int32_t s32Luma, s32Contrast, s32Hue, s32Saturation, s32VideoFormat;
  char azVideoResStatus[32];
  char azHdcpStatus[32];
};

struct PROTOCOL_SOURCE_S {
  uint8_t bBound;
  char azTxId[32];
};

struct PROTOCOL_SERIAL_PARAMS_S {
  int32_t s32Baudrate;
  int32_t s32Databits;
  int32_t s32Parity;  // protocol coding: 1 and 2 swapped against the stored coding
  int32_t s32Stopbits;
};

struct PROTOCOL_STREAM_S {
  uint8_t bEnable;
  int32_t s32Width;
  int32_t s32Height;
  int32_t s32Vsync;
  int32_t s32Async;
  char azUrl[128];
  int32_t s32Hdcp;
  char azAlias[128];
};

struct PROTOCOL_STREAM_LIST_S {
  int32_t s32Count;
  int32_t s32Id;
  PROTOCOL_STREAM_S astStream[2];
};

struct PROTOCOL_FW_PACKET_S {
  int32_t s32Count;   // packet number from 1; 16384 marks the last packet
  int32_t s32Length;
  const uint8_t* pData;
};

// The upgrade receiver's state and the reason of its last refusal ("update get status"; the
// reason also goes with a refused "update tx" or "update rx" packet).
struct PROTOCOL_UPGRADE_STATUS_S {
  char azState[16];    // "idle", "receiving", "checking", "writing", "restarting"
  int32_t s32Percent;  // of the flash write
  uint32_t u32Refusals;  // grows with every refusal since start-up
  char azSource[16];   // path of the last refusal: "tcp", "control", "web"; empty: none
  char azReason[160];
};

constexpr int32_t PROTOCOL_FW_LAST_PACKET = 16384;
constexpr std::size_t PROTOCOL_DATA_MAX = 255;      // "serial data", "ir data"
constexpr std::size_t PROTOCOL_EDID_MAX = 512;      // "edid set", "edid user set" (the first 256 are used)
constexpr std::size_t PROTOCOL_FW_DATA_MAX = 1500;  // "update rx"

// --- operations table -------------------------------------------------------------------------

struct PROTOCOL_SERVER_OPS_S {
  int32_t (*getDeviceid)(void* u, char* devType, char* deviceId, int32_t* id);                // 1
  int32_t (*getDeviceinfo)(void* u, PROTOCOL_DEVICE_INFO_S* info);                             // 2
  int32_t (*ongetAlias)(void* u, char* alias);                                                 // 3
  int32_t (*onsetAlias)(void* u, const char* alias);                                           // 4
  int32_t (*onremoveAlias)(void* u, const char* text);                                         // 5
  int32_t (*ongetId)(void* u, int32_t* id);                                                    // 6
  int32_t (*onsetId)(void* u, int32_t id);                                                     // 7
  int32_t (*ongetTxEdidIndex)(void* u, int32_t* index);                                        // 8
  int32_t (*onsetTxEdidIndex)(void* u, int32_t index);                                         // 9
  int32_t (*ongetIrVoltage)(void* u, int32_t* v);                                              // 10
  int32_t (*onsetIrVoltage)(void* u, int32_t v);                                               // 11
  int32_t (*ongetDisplayMode)(void* u, int32_t* v);                                            // 12
  int32_t (*onsetDisplayMode)(void* u, int32_t v);                                             // 13
  int32_t (*ongetPwrLedMode)(void* u, int32_t* v);                                             // 14
  int32_t (*onsetPwrLedMode)(void* u, int32_t v);                                              // 15
  int32_t (*ongetHdcpMode)(void* u, int32_t* v);                                               // 16
  int32_t (*onsetHdcpMode)(void* u, int32_t v);                                                // 17
  int32_t (*ongetStreamDbg)(void* u, int32_t* v);                                              // 18
  int32_t (*onsetStreamDbg)(void* u, int32_t v);                                               // 19
  int32_t (*onsetTxAudioFormat)(void* u, int32_t v);                                           // 20
  int32_t (*ongetButtonsMode)(void* u, int32_t* v);                                            // 21
  int32_t (*onsetButtonsMode)(void* u, int32_t v);                                             // 22
  int32_t (*ongetIrMode)(void* u, int32_t* v);                                                 // 23
  int32_t (*onsetIrMode)(void* u, int32_t v);                                                  // 24
  int32_t (*getEncodeparams)(void* u, PROTOCOL_ENC_PARAMS_S* p);                               // 25
  int32_t (*setEncodeparams)(void* u, PROTOCOL_ENC_PARAMS_S* p);                               // 26
  int32_t (*getEncodeSubparams)(void* u, PROTOCOL_ENC_SUBPARAMS_S* p);                         // 27
  int32_t (*setEncodeSubparams)(void* u, PROTOCOL_ENC_SUBPARAMS_S* p);                         // 28
  int32_t (*getDecodeparams)(void* u, PROTOCOL_DEC_PARAMS_S* p);                               // 29
  int32_t (*setDecodeparams)(void* u, PROTOCOL_DEC_PARAMS_S* p);                               // 30
  int32_t (*ongetNet)(void* u, PROTOCOL_NET_INFO_S* p);                                        // 31
  int32_t (*onsetNet)(void* u, PROTOCOL_NET_INFO_S* p);                                        // 32
  int32_t (*ongetMatrix)(void* u, PROTOCOL_SOURCE_S* p);                                       // 33
  int32_t (*onsetMatrix)(void* u, PROTOCOL_SOURCE_S* p);                                       // 34
  int32_t (*onclearMatrix)(void* u, PROTOCOL_SOURCE_S* p);                                     // 35
  int32_t (*ongetSerialparams)(void* u, PROTOCOL_SERIAL_PARAMS_S* p);                          // 36
  int32_t (*onsetSerialparams)(void* u, PROTOCOL_SERIAL_PARAMS_S* p);                          // 37
  int32_t (*ongetSerialMatrix)(void* u, PROTOCOL_SOURCE_S* p);                                 // 38
  int32_t (*onsetSerialMatrix)(void* u, PROTOCOL_SOURCE_S* p);                                 // 39
  int32_t (*onclearSerialMatrix)(void* u, PROTOCOL_SOURCE_S* p);                               // 40
  int32_t (*onrecvSerialData)(void* u, const uint8_t* data, uint8_t len);                      // 41
  int32_t (*ongetIrMatrix)(void* u, PROTOCOL_SOURCE_S* p);                                     // 42
  int32_t (*onsetIrMatrix)(void* u, PROTOCOL_SOURCE_S* p);                                     // 43
  int32_t (*onclearIrMatrix)(void* u, PROTOCOL_SOURCE_S* p);                                   // 44
  int32_t (*onrecvIrData)(void* u, const uint8_t* data, uint8_t len);                          // 45
  int32_t (*ongetStream)(void* u, PROTOCOL_STREAM_LIST_S* p);                                  // 46
  int32_t (*onupdateFirmware)(void* u, const PROTOCOL_FW_PACKET_S* p);                         // 47
  int32_t (*onsetModel)(void* u, const char* model);                                           // 48
  int32_t (*onsetEdid)(void* u, const uint8_t* edid, int32_t len);                             // 49
  int32_t (*onsetUserEdid)(void* u, const uint8_t* edid, int32_t len, int32_t slot);           // 50
  int32_t (*onsetEdidIndex)(void* u, int32_t index);                                           // 51
  int32_t (*oncopyEdid)(void* u, int32_t rxid);                                                // 52
  int32_t (*ongetIframe)(void* u);                                                             // 53
  int32_t (*reserved)(void* u);                                                                // 54
  int32_t (*onshowMe)(void* u);                                                                // 55
  int32_t (*onReboot)(void* u);                                                                // 56
  int32_t (*onFactory)(void* u);                                                               // 57
  int32_t (*ongetUpgradeStatus)(void* u, PROTOCOL_UPGRADE_STATUS_S* p);                        // 58
  void* pUser;
};

// --- server object ----------------------------------------------------------------------------

enum : int32_t {
  PROTOCOL_STATE_INIT = 2,
  PROTOCOL_STATE_RUNNING = 3,
  PROTOCOL_STATE_STOPPED = 4,
  PROTOCOL_STATE_STARTING = 5,  // a start in progress
};

struct PROTOCOL_SERVER_S {
  std::atomic<int32_t> s32State{0};
  std::atomic<int32_t> s32Sock{-1};
  char azEthName[32] = {};
  char azEthIP[32] = {};  // refreshed by "ip get"; the server thread only
  char azGroupIP[32] = {};
  int32_t s32Port = 0;
  PROTOCOL_SERVER_OPS_S stOps{};
  void* pUser = nullptr;
  std::thread tThread;  // owned by whoever moved the state (start, stop)
};

// Where an answer goes.
enum class PROTOCOL_ROUTE { NONE, SENDER, GROUP };

struct PROTOCOL_ANSWER_S {
  PROTOCOL_ROUTE enRoute = PROTOCOL_ROUTE::NONE;
  int32_t s32Length = 0;       // JSON text length
  int32_t bFromCtrl = 0;       // discovery request that carried "ctrl"
  char azText[PROTOCOL_BUF_LEN] = {};
};

int32_t protocol_server_init(PROTOCOL_SERVER_S** handle, const char* ethName, const char* groupIp, int32_t port);
int32_t protocol_server_attach(PROTOCOL_SERVER_S* handle, PROTOCOL_SERVER_OPS_S ops);
int32_t protocol_server_start(PROTOCOL_SERVER_S* handle);
int32_t protocol_server_stop(PROTOCOL_SERVER_S* handle);
int32_t protocol_server_detach(PROTOCOL_SERVER_S* handle);
int32_t protocol_server_deinit(PROTOCOL_SERVER_S* handle);

// Screens, decodes and dispatches one received datagram and leaves the answer (if any) and its
// route in `answer`. Used by the receive thread; safe for any bytes.
void protocol_server_handle(PROTOCOL_SERVER_S* server, const char* data, std::size_t length, PROTOCOL_ANSWER_S* answer);

// Dispatches a decoded request of `length` bytes (zero-terminated). Returns the answer length,
// 0 for no answer, negative for errors (no answer); *route tells where the answer goes, and
// *fromCtrl is 1 for a discovery request that carried "ctrl" (a control box).
int32_t protocol_server_dispatch(PROTOCOL_SERVER_S* server, const char* request, std::size_t length, char* answer,
                                 std::size_t answerCap, PROTOCOL_ROUTE* route, int32_t* fromCtrl = nullptr);

// Number of command words and the word of entry `i` (tools and tests).
int32_t Protocol_CommandCount();
const char* Protocol_CommandWord(int32_t i);

// --- controller seen by discovery ---------------------------------------------------------------

// The address of the control box that last discovered the device ("ctrl" in the request),
// for the controller link. Written by the server thread, read by others: copied under a lock.
extern std::atomic<int32_t> g_from_ctrl;
void Protocol_SetCtrlIp(const char* ip);
// Copies the recorded address into `out` (at least 32 bytes); 0 when it is a dotted IPv4
// address, -1 when none has been recorded.
int32_t Protocol_GetCtrlIp(char* out);
