// Decoder-control client: the encoder's commands to decoders and other encoders of the system
// (routing, IDs, scaling, EDID), sent to the group at port 8002 from port 8003, and the two
// exchanges that wait for an answer ("edid get", "stream get").
//
// Callers: the EDID copy, the RS-232 command language and the front-panel menu. Every function
// takes the client object first (MAIN_Protocolclient_Get() on the device) and returns 0 after
// sending (or after a valid answer) and -1 on failure. Any thread may call any function; the
// waiting exchanges may overlap, each waits for the answer carrying its own sequence number.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

struct PROTOCOL_CLIENT_S {
  std::atomic<int32_t> s32State{0};  // 2 once initialised
  int s32Sock = -1;
  char azName[128] = {};
  char azEthName[32] = {};
  char azEthIP[32] = {};   // guarded by mutex; refreshed before each routing command
  char azHostId[32] = {};  // guarded by mutex; sent as "hostid"
  char azGroupIP[32] = {};
  int32_t s32Port = 0;     // server port of the group; the client binds to port + 1
  std::mutex mutex;
  std::thread tThread;     // "multicast_recv"
  std::atomic<int32_t> bRun{0};
};

// Stream information from a "stream get" answer.
constexpr int32_t PROTOCOL_STREAM_INFO_MAX = 4;
struct PROTOCOL_STREAM_INFO_S {
  int32_t s32Count;
  struct {
    uint8_t bStatus;
    int32_t s32Width;
    int32_t s32Height;
    int32_t s32Vsync;
    char azUrl[128];
  } astStream[PROTOCOL_STREAM_INFO_MAX];
};

// Client endpoint settings (port 8002, "eth0", "239.255.255.250").
struct PROTOCOL_ENDPOINT_S {
  int32_t s32State;  // 0 not running, 1 running
  void* hHandle;
  int32_t s32Port;
  char azEthName[32];
  char azGroupIP[32];
};
void Protocol_EndpointDefaults(PROTOCOL_ENDPOINT_S* endpoint);

// --- set-up -------------------------------------------------------------------------------------

int32_t Protocol_client_init(PROTOCOL_CLIENT_S** out, const char* ethName, const char* name, const char* deviceId,
                             const char* groupIp, int32_t port);
// Stops the receive thread and frees the object (tests; on the device it lives for good).
void Protocol_client_deinit(PROTOCOL_CLIENT_S* client);
// The device id sent as "hostid" (it is known only after the interface is up).
void Protocol_client_setHostId(PROTOCOL_CLIENT_S* client, const char* deviceId);

int32_t MAIN_Protocolclient_Init(PROTOCOL_ENDPOINT_S* endpoint);
// The device's client, or nullptr before MAIN_Protocolclient_Init succeeded.
PROTOCOL_CLIENT_S* MAIN_Protocolclient_Get();
extern PROTOCOL_ENDPOINT_S g_stProtocolClientEndpoint;

// --- commands without an answer -------------------------------------------------------------------

int32_t Protocol_client_matrix_setDecodeId(PROTOCOL_CLIENT_S* c, int32_t decoderId, int32_t sourceId);
int32_t Protocol_client_matrix_setDecodeId_v3(PROTOCOL_CLIENT_S* c, int32_t decoderId, int32_t sourceId);
int32_t Protocol_client_serial_matrix_setDecodeId(PROTOCOL_CLIENT_S* c, int32_t decoderId, int32_t sourceId);
int32_t Protocol_client_serial_matrix_setDecodeId_v2(PROTOCOL_CLIENT_S* c, int32_t decoderId, int32_t sourceId);
int32_t Protocol_client_ir_matrix_setDecodeId(PROTOCOL_CLIENT_S* c, int32_t decoderId, int32_t sourceId);
int32_t Protocol_client_ir_matrix_setDecodeId_v2(PROTOCOL_CLIENT_S* c, int32_t decoderId, int32_t sourceId);
int32_t Protocol_client_usb_matrix_setDecodeId(PROTOCOL_CLIENT_S* c, int32_t decoderId, int32_t sourceId);
int32_t Protocol_client_usb_matrix_setDecodeId_v2(PROTOCOL_CLIENT_S* c, int32_t decoderId, int32_t sourceId);
int32_t Protocol_client_setEncodeEdidIndex(PROTOCOL_CLIENT_S* c, int32_t encoderId, int32_t edidIndex);
int32_t Protocol_client_setRxPermission(PROTOCOL_CLIENT_S* c, int32_t decoderId, int32_t permission);
int32_t Protocol_client_setRxScale(PROTOCOL_CLIENT_S* c, int32_t decoderId, int32_t scale);
int32_t Protocol_client_setRxId(PROTOCOL_CLIENT_S* c, int32_t decoderId, int32_t newId);
int32_t Protocol_client_copyEdid(PROTOCOL_CLIENT_S* c, int32_t encoderId, int32_t decoderId);
int32_t Protocol_client_setTxId(PROTOCOL_CLIENT_S* c, int32_t encoderId, int32_t newId);

// --- exchanges with an answer ---------------------------------------------------------------------

// Asks decoder `decoderId` for its EDID and copies the base64 text (zero-terminated) into
// `out`. -1 when no valid answer arrives within `timeoutMs` or the text does not fit `outCap`.
int32_t Protocol_client_getDecodeEdid(PROTOCOL_CLIENT_S* c, int32_t decoderId, int32_t timeoutMs, char* out,
                                      std::size_t outCap);
// Asks the device `targetId` (an id text) for its streams. -1 without a valid answer; an
// answer with more streams than the record holds fills the record and drops the rest.
int32_t Protocol_client_getstream(PROTOCOL_CLIENT_S* c, const char* targetId, int32_t timeoutMs,
                                  PROTOCOL_STREAM_INFO_S* out);
