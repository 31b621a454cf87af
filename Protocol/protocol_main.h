// The device's side of the control protocol server: the operations that the command table
// calls (Main_Protocolserver_*), the start-up wrappers, and the entry points of components
// that take protocol data (RS-232 bytes, IR codes, firmware packets).
#pragma once

#include <cstdint>

#include "Protocol/protocol_client.h"
#include "Protocol/protocol_server.h"

extern PROTOCOL_ENDPOINT_S g_stProtocolServerEndpoint;

// Start-up step of the server: init, attach the 57 operations, start; writes /tmp/searchip.
int32_t MAIN_Protocolserver_start(PROTOCOL_ENDPOINT_S* endpoint);
int32_t MAIN_Protocolserver_stop(PROTOCOL_ENDPOINT_S* endpoint);

// The operations table of the device (the server object as user pointer).
PROTOCOL_SERVER_OPS_S MAIN_Protocolserver_Ops(void* user);

// --- entry points of other components -----------------------------------------------------------
// Serial and IR data: until the component registers its entry point, the operation reports a
// failure (-1); nothing is pretended to be sent. Firmware chunks go to the upgrade receiver
// (ImageRecv) unless another receiver is registered (tests); nullptr restores ImageRecv.

// Bytes for the RS-232 port ("serial data"), at most 255.
using PROTOCOL_SERIAL_SINK_PFN = int32_t (*)(const uint8_t* data, uint32_t length);
// Bytes for the IR sender ("ir data"), at most 255.
using PROTOCOL_IR_SINK_PFN = int32_t (*)(const uint8_t* data, uint32_t length);
// One firmware chunk for the upgrade receiver, as ImageRecv takes it: magic 0xEFFE, flag 0
// first / 0x20 further / 0x80 last, index = packet number - 1.
struct PROTOCOL_UPDATE_PACKET_S {
  uint16_t u16Magic;
  uint8_t u8Flag;
  uint8_t u8Reserved;
  uint16_t u16Index;
  uint32_t u32Length;
  const uint8_t* pData;
};
using PROTOCOL_FIRMWARE_SINK_PFN = int32_t (*)(const PROTOCOL_UPDATE_PACKET_S* packet);

void Protocol_RegisterSerialSink(PROTOCOL_SERIAL_SINK_PFN fn);
void Protocol_RegisterIrSink(PROTOCOL_IR_SINK_PFN fn);
void Protocol_RegisterFirmwareSink(PROTOCOL_FIRMWARE_SINK_PFN fn);

// --- operations (slot names of the operations table) ----------------------------------------------

int32_t Main_Protocolserver_getDeviceid(void* u, char* devType, char* deviceId, int32_t* id);
int32_t Main_Protocolserver_getDeviceinfo(void* u, PROTOCOL_DEVICE_INFO_S* info);
int32_t Main_Protocolserver_ongetAlias(void* u, char* alias);
int32_t Main_Protocolserver_onsetAlias(void* u, const char* alias);
int32_t Main_Protocolserver_onremoveAlias(void* u, const char* text);
int32_t Main_Protocolserver_ongetId(void* u, int32_t* id);
int32_t Main_Protocolserver_onsetId(void* u, int32_t id);
int32_t Main_Protocolserver_ongetTxEdidIndex(void* u, int32_t* index);
int32_t Main_Protocolserver_onsetTxAudioFormat(void* u, int32_t format);
int32_t Main_Protocolserver_getEncodeparams(void* u, PROTOCOL_ENC_PARAMS_S* p);
int32_t Main_Protocolserver_getEncodeSubparams(void* u, PROTOCOL_ENC_SUBPARAMS_S* p);
int32_t Main_Protocolserver_ongetNet(void* u, PROTOCOL_NET_INFO_S* p);
int32_t Main_Protocolserver_onsetNet(void* u, PROTOCOL_NET_INFO_S* p);
int32_t Main_Protocolserver_ongetSerialparams(void* u, PROTOCOL_SERIAL_PARAMS_S* p);
int32_t Main_Protocolserver_onsetSerialparams(void* u, PROTOCOL_SERIAL_PARAMS_S* p);
int32_t Main_Protocolserver_ongetStream(void* u, PROTOCOL_STREAM_LIST_S* p);
int32_t Main_Protocolserver_onupdateFirmware(void* u, const PROTOCOL_FW_PACKET_S* p);
int32_t Main_Protocolserver_ongetUpgradeStatus(void* u, PROTOCOL_UPGRADE_STATUS_S* p);
int32_t Main_Protocolserver_onsetModel(void* u, const char* model);
// Hands the copy of decoder `rxid`'s EDID to the "EdidCopy" worker and returns at once; a
// request while a copy waits or runs is dropped (logged).
int32_t Main_Protocolserver_oncopyEdid(void* u, int32_t rxid);
// True when no copy waits or runs (tests).
bool Main_Protocolserver_EdidCopyIdle();
// Stops the worker (tests; on the device it runs for the life of the process).
void Main_Protocolserver_EdidCopyStop();
int32_t Main_Protocolserver_ongetIframe(void* u);

// Input timing text of "config get tx params": "1920*1080P60 YCBCR422" and the like.
void Protocol_TimingText(int32_t width, int32_t height, int32_t fps, int32_t interlace, int32_t colorSpace,
                         char* out, std::size_t outCap);


