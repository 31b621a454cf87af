// The device's operations behind the control protocol commands, and the server's start-up step.
#include "Protocol/protocol_main.h"

#include <sys/sysinfo.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "config/config.h"
#include "config/settings.h"
#include "upgrade/identity.h"
#include "core/liveness.h"
#include "core/log.h"
#include "core/records.h"
#include "core/thread_name.h"
#include "core/thread_slot.h"
#include "relay/ir_send.h"
#include "hdmi/avsource.h"
#include "hdmi/edid.h"
#include "hdmi/gsv2002.h"
#include "librtsp/src/main_rtspserver.h"
#include "media/encoder_change.h"
#include "media/media.h"
#include "net/dhcp_client.h"
#include "net/net_addr.h"
#include "panel/key.h"
#include "panel/display.h"
#include "panel/led.h"
#include "panel/wdt.h"
#include "platform/board_root.h"
#include "platform/mi_snr.h"
#include "serial/serial_settings.h"
#include "upgrade/upgrade_flow.h"

// Zero-initialised, so its s32State starts at 0. That is the only state in which
// MAIN_Protocolserver_start brings a server up for an endpoint.
PROTOCOL_ENDPOINT_S g_stProtocolServerEndpoint{};

namespace {

// The sinks are atomic function pointers, so a registration on one thread and a use on the receive
// thread need no lock. A null serial or IR sink means that data is dropped and the command answers
// -1.
std::atomic<PROTOCOL_SERIAL_SINK_PFN> s_serialSink{nullptr};
std::atomic<PROTOCOL_IR_SINK_PFN> s_irSink{nullptr};
// Firmware chunks go to the upgrade receiver (the control channel of the upgrade flow).
int32_t UpgradeReceiver(const PROTOCOL_UPDATE_PACKET_S* p) {
  // The protocol's packet is rebuilt field for field as the upgrade flow's packet type. The data
  // pointer is handed on as it is, and ImageRecv gets nullptr as its second argument.
  const UpdatePacket_S pkt{p->u16Magic, p->u8Flag, p->u16Index, p->u32Length, p->pData};
  return ImageRecv(&pkt, nullptr);
}
// Starts at UpgradeReceiver. Protocol_RegisterFirmwareSink stores UpgradeReceiver again when given
// null, so the default comes back whenever a caller clears its sink.
std::atomic<PROTOCOL_FIRMWARE_SINK_PFN> s_firmwareSink{UpgradeReceiver};

// The live address block of the network server, read by ongetNet and ongetStream for the host
// address, mask, gateway, MAC and HTTP port.
NET_CONFIG_S& NetBlock() { return g_stMainServerAttr.stNetServer.stConifg; }
// How long a static network change may wait for the network worker (it serves every 20 ms;
// switching the DHCP client off and setting three addresses take well under a second).
constexpr int32_t kNetChangeWaitMs = 5000;

// The capture word is read atomically through MAIN_Word. Only the value 1 counts as a captured
// signal; 0 or any other value reads as no signal.
bool SignalCaptured() { return MAIN_Word(g_stMainServerAttr.bViCapStart).load() == 1; }

// Copies a string field of the records under the record lock.
template <std::size_t N>
void ReadField(char* out, std::size_t outCap, const char (&field)[N]) {
  std::lock_guard<std::mutex> lock(MAIN_CONFIG_Mutex());
  // The whole array is copied while the record lock is held, so a writer cannot change it half
  // way. Its last byte is then forced to NUL, so a field filled to capacity still gives a string.
  // Protocol_Copy works on this private copy, after the lock is released.
  char tmp[N];
  std::memcpy(tmp, field, N);
  tmp[N - 1] = '\0';
  Protocol_Copy(out, outCap, tmp);
}

// The empty handlers answer success and change nothing. MAIN_Protocolserver_Ops gives them to the
// button mode, IR mode, decoder parameter and general matrix commands.
int32_t EmptyOp(void*) { return 0; }
int32_t EmptyIntOp(void*, int32_t) { return 0; }
int32_t EmptyGetIntOp(void*, int32_t*) { return 0; }
int32_t EmptySourceOp(void*, PROTOCOL_SOURCE_S*) { return 0; }
int32_t EmptyDecOp(void*, PROTOCOL_DEC_PARAMS_S*) { return 0; }

// These getters read the stored settings directly. Each setter below stores through a CONFIG_ call
// and then calls MAIN_CONFIG_Update.
int32_t GetIrVoltage(void*, int32_t* v) { *v = g_stConfigAttr.stManual.s32IrVoltage; return 0; }
int32_t SetIrVoltage(void*, int32_t v) {
  CONFIG_SetIrVoltage(v);
  // On board types M and MS the value also goes to the IR hardware.
  if (g_enBoardType.load() == 0 || g_enBoardType.load() == 1) MAIN_IR_set(v);
  // On board types other than 0 and 1 the voltage is only stored.
  MAIN_CONFIG_Update();
  return 0;
}
int32_t GetDisplayMode(void*, int32_t* v) { *v = g_stConfigAttr.stManual.s32LcdMode; return 0; }
int32_t SetDisplayMode(void*, int32_t v) {
  CONFIG_SetLcdMode(v);
  MAIN_CONFIG_Update();
  return 0;
}
int32_t GetPwrLedMode(void*, int32_t* v) { *v = g_stConfigAttr.stManual.s32LedDisplayMode; return 0; }
int32_t SetPwrLedMode(void*, int32_t v) {
  CONFIG_SetLedMode(v);
  MAIN_CONFIG_Update();
  return 0;
}
// Read through MAIN_Word as an atomic word, because another thread writes it.
int32_t GetHdcpMode(void*, int32_t* v) {
  *v = MAIN_Word(g_stConfigAttr.stMiscAttr.s32HdcpMode).load();
  return 0;
}
// The repeater's second output knows the HDCP modes 0 to 2; another value is refused before it
// is stored (the repeater's status thread reads the word while this one writes it).
int32_t SetHdcpMode(void*, int32_t v) {
  // A refused value leaves the records untouched and skips MAIN_CONFIG_Update.
  if (CONFIG_SetHdcpMode(v) != 0) return -1;
  MAIN_CONFIG_Update();
  return 0;
}
int32_t GetStreamDbg(void*, int32_t* v) { *v = g_stConfigAttr.stMiscAttr.s32StreamDbg; return 0; }
int32_t SetStreamDbg(void*, int32_t v) {
  MAIN_LOG("[%s]: %s: s32StreamDbg %d\n", __func__, v);
  // The field is named by a member pointer, so CONFIG_SetMiscWord writes just that one word of the
  // misc block.
  CONFIG_SetMiscWord(&MISC_ATTR_S::s32StreamDbg, v);
  MAIN_CONFIG_Update();
  return 0;
}

int32_t GetSerialMatrix(void*, PROTOCOL_SOURCE_S* p) {
  const MATRIX_ATTR_S& m = g_stConfigAttr.stMatrixAttr;
  // Only a stored source value of exactly 1 reports as bound; 0 or any other value reports
  // unbound. The TX id is read under the record lock either way.
  p->bBound = m.s32SerialSource == 1 ? 1 : 0;
  ReadField(p->azTxId, sizeof p->azTxId, m.azSerialSourceId);
  return 0;
}
int32_t SetSerialMatrix(void*, PROTOCOL_SOURCE_S* p) {
  // The bound flag and TX id are passed on as received; the serial matrix source is stored as
  // CONFIG_MATRIX_SERIAL.
  CONFIG_SetMatrixSource(CONFIG_MATRIX_SERIAL, p->bBound, p->azTxId);
  MAIN_CONFIG_Update();
  return 0;
}
int32_t ClearSerialMatrix(void*, PROTOCOL_SOURCE_S*) {
  // Clearing stores an unbound source whose ID is twelve '0' characters, not an empty string.
  CONFIG_SetMatrixSource(CONFIG_MATRIX_SERIAL, 0, "000000000000");
  MAIN_CONFIG_Update();
  return 0;
}
// Same as the serial matrix, using the IR source word and IR source id.
int32_t GetIrMatrix(void*, PROTOCOL_SOURCE_S* p) {
  const MATRIX_ATTR_S& m = g_stConfigAttr.stMatrixAttr;
  p->bBound = m.s32IrSource == 1 ? 1 : 0;
  ReadField(p->azTxId, sizeof p->azTxId, m.azIrSourceId);
  return 0;
}
int32_t SetIrMatrix(void*, PROTOCOL_SOURCE_S* p) {
  CONFIG_SetMatrixSource(CONFIG_MATRIX_IR, p->bBound, p->azTxId);
  MAIN_CONFIG_Update();
  return 0;
}
int32_t ClearIrMatrix(void*, PROTOCOL_SOURCE_S*) {
  CONFIG_SetMatrixSource(CONFIG_MATRIX_IR, 0, "000000000000");
  MAIN_CONFIG_Update();
  return 0;
}

int32_t RecvSerialData(void*, const uint8_t* data, uint8_t len) {
  // The sink is loaded once into a local, so a registration that happens during the call cannot
  // change which function gets the bytes. The sink's own result becomes the answer. len is a
  // uint8_t, so at most 255 bytes arrive per call.
  const PROTOCOL_SERIAL_SINK_PFN fn = s_serialSink.load();
  if (fn == nullptr) {
    MAIN_LOG("[%s]: serial data: no RS-232 sender, %d bytes dropped\n", static_cast<int>(len));
    return -1;
  }
  return fn(data, len);
}

int32_t RecvIrData(void*, const uint8_t* data, uint8_t len) {
  // Same as RecvSerialData, using the IR sink.
  const PROTOCOL_IR_SINK_PFN fn = s_irSink.load();
  if (fn == nullptr) {
    MAIN_LOG("[%s]: ir data: no IR sender, %d bytes dropped\n", static_cast<int>(len));
    return -1;
  }
  return fn(data, len);
}

int32_t ShowMe(void*) {
  // The show-me command has three effects: the LED value is set, the button-press flag is raised,
  // and the display is given its show-me event.
  Led_Set_value(75);
  g_button_press_flag.store(1);
  Lcd_Set_value(LCD_EVENT_SHOWME, 0);
  return 0;
}

int32_t Reboot(void*) {
  WdtReboot();
  return 0;
}

int32_t Factory(void*) {
  MAIN_FACTORY_RESET();
  return 0;
}

// These adapters give the public EDID handlers the static signatures the ops table expects,
// passing the user pointer and arguments straight through.
int32_t SetTxEdidIndex(void* u, int32_t v) { return Main_Protocolserver_onsetTxEdidIndex(u, v); }
int32_t SetEdidIndex(void* u, int32_t v) { return Main_Protocolserver_onsetEdidIndex(u, v); }
int32_t SetEdid(void* u, const uint8_t* e, int32_t n) { return Main_Protocolserver_onsetEdid(u, e, n); }
int32_t SetUserEdid(void* u, const uint8_t* e, int32_t n, int32_t slot) {
  return Main_Protocolserver_onsetUserEdid(u, e, n, slot);
}

}  // namespace

// Registration may happen at any time and takes effect for the next packet. Passing null for the
// serial or IR sink turns forwarding off. Passing null for the firmware sink restores
// UpgradeReceiver.
void Protocol_RegisterSerialSink(PROTOCOL_SERIAL_SINK_PFN fn) { s_serialSink.store(fn); }
void Protocol_RegisterIrSink(PROTOCOL_IR_SINK_PFN fn) { s_irSink.store(fn); }
void Protocol_RegisterFirmwareSink(PROTOCOL_FIRMWARE_SINK_PFN fn) {
  s_firmwareSink.store(fn != nullptr ? fn : UpgradeReceiver);
}

int32_t Main_Protocolserver_getDeviceid(void*, char* devType, char* deviceId, int32_t* id) {
  // The device type is always "TX". The id buffer and the type buffer are each taken to hold 32
  // bytes.
  Protocol_Copy(devType, 32, "TX");
  ReadField(deviceId, 32, g_stConfigAttr.stDevAttr.azDeviceId);
  *id = g_stConfigAttr.stManual.s32ID;
  return 0;
}

int32_t Main_Protocolserver_getDeviceinfo(void*, PROTOCOL_DEVICE_INFO_S* d) {
  const CONFIG_ATTR_S& cfg = g_stConfigAttr;
  ReadField(d->azDeviceId, sizeof d->azDeviceId, cfg.stDevAttr.azDeviceId);
  ReadField(d->azAlias, sizeof d->azAlias, cfg.stDevAttr.azAlias);
  // The chip text is the board name for the current board type, not a stored field.
  Protocol_Copy(d->azChip, MAIN_BoardName(g_enBoardType.load()));
  d->s32Id = cfg.stManual.s32ID;
  Protocol_Copy(d->azDevType, "encoder");
  // The status is "1" while a signal is captured and "0" otherwise.
  Protocol_Copy(d->azStatus, SignalCaptured() ? "1" : "0");
  const DEVICE_IDENTITY_TEXT_S ident = MAIN_IdentityText();
  Protocol_Copy(d->azVersion, sizeof d->azVersion, ident.version.c_str());
  Protocol_Copy(d->azModel, sizeof d->azModel, ident.model.c_str());
  struct sysinfo si {};
  // sysinfo's result is not checked. If it fails, the zeroed struct reports an uptime of 0.
  sysinfo(&si);
  const long up = si.uptime;
  // Uptime is split into whole days, hours and minutes, and seconds are dropped. For example,
  // 200000 s gives 2 days (200000/86400), 7 hours (200000/3600 = 55, 55 % 24 = 7) and 33 minutes
  // (200000/60 = 3333, 3333 % 60 = 33).
  d->as32Up[0] = static_cast<int32_t>(up / 86400);
  d->as32Up[1] = static_cast<int32_t>(up / 3600 % 24);
  d->as32Up[2] = static_cast<int32_t>(up / 60 % 60);
  d->s32Voltage = cfg.stManual.s32IrVoltage;
  d->s32Lcd = cfg.stManual.s32LcdMode;
  d->s32Led = cfg.stManual.s32LedDisplayMode;
  d->s32SerialBr = static_cast<int32_t>(cfg.stSerialAttr.u32Baudrate);
  d->s32SerialBs = static_cast<int32_t>(cfg.stSerialAttr.u32Databits);
  d->s32SerialPa = static_cast<int32_t>(cfg.stSerialAttr.u32Parity);
  d->s32SerialSb = static_cast<int32_t>(cfg.stSerialAttr.u32Stopbits);
  d->s32Edid = cfg.stManual.s32Edid_index;
  d->s32AudioInput = static_cast<int32_t>(cfg.stMainAttr.u32Audioinput);
  // The TX field is always sent as an empty string.
  d->azTx[0] = '\0';
  d->s32AudioFormat = static_cast<int32_t>(cfg.stMainAttr.u32Audiocodec);
  return 0;
}

int32_t Main_Protocolserver_ongetAlias(void*, char* alias) {
  // The caller's buffer is taken to hold 32 bytes.
  ReadField(alias, 32, g_stConfigAttr.stDevAttr.azAlias);
  return 0;
}

int32_t Main_Protocolserver_onsetAlias(void*, const char* alias) {
  // A null alias, or one that CONFIG_SetAlias refuses, answers -1 and leaves the records as they
  // were.
  if (alias == nullptr || CONFIG_SetAlias(alias, 32) != 0) {
    MAIN_LOG("[%s]: alias refused (quote or control character)\n");
    return -1;
  }
  MAIN_CONFIG_Update();
  return 0;
}

int32_t Main_Protocolserver_onremoveAlias(void*, const char*) {
  // The argument is ignored; removing the alias always stores "TX1".
  CONFIG_SetAlias("TX1");
  MAIN_CONFIG_Update();
  return 0;
}

int32_t Main_Protocolserver_ongetId(void*, int32_t* id) {
  *id = g_stConfigAttr.stManual.s32ID;
  return 0;
}

int32_t Main_Protocolserver_onsetId(void*, int32_t id) {
  MAIN_LOG("[%s]: Main_Protocolserver_onsetId,s32Id=%d\n", id);
  // Only IDs from 1 to CONFIG_ID_MAX are stored. An out-of-range ID such as 0 is logged and still
  // answers 0, so the client sees success while the old ID stays.
  if (id >= 1 && id <= CONFIG_ID_MAX) {
    CONFIG_SetId(id);
    MAIN_CONFIG_Update();
  } else {
    MAIN_LOG("[%s]: Main_Protocolserver_onsetId,out of range,s32Id=%d\n", id);
  }
  return 0;
}

int32_t Main_Protocolserver_ongetTxEdidIndex(void*, int32_t* index) {
  *index = MAIN_Word(g_stConfigAttr.stManual.s32Edid_index).load();
  return 0;
}

// The main stream's audio coding: the encoder change stores it, restarts the stream and puts
// the old one back when the stream does not start with it.
int32_t Main_Protocolserver_onsetTxAudioFormat(void*, int32_t format) {
  MAIN_LOG("[%s]: %s: s32AudioFormat %d\n", __func__, format);
  // A format equal to the current codec answers 0 without touching the stream. Otherwise the
  // copied setting with the new codec goes to MEDIA_EncChange, and only MEDIA_ENC_OK answers 0.
  STREAM_ATTR_S want = MEDIA_EncSetting(MEDIA_ENC_MAIN);
  if (static_cast<uint32_t>(format) == want.u32Audiocodec) return 0;
  want.u32Audiocodec = static_cast<uint32_t>(format);
  return MEDIA_EncChange(MEDIA_ENC_MAIN, want, nullptr) == MEDIA_ENC_OK ? 0 : -1;
}

void Protocol_TimingText(int32_t w, int32_t h, int32_t fps, int32_t interlace, int32_t colorSpace, char* out,
                         std::size_t outCap) {
  struct Row {
    int32_t w, h, il;  // il: 0, 1, or -1 for "any" / 2 for "0 or 1"
    const char* text;
  };
  // Rows are tried in order, and the first row whose width, height and interlace rule all fit
  // wins. A 540- or 288-line picture is named by its full frame (1080I, 576I), and 1440-wide
  // interlaced pictures are named as 720-wide ones.
  static constexpr Row kRows[] = {{1920, 1080, 0, "1920*1080P"}, {1920, 540, 2, "1920*1080I"},
                                  {1280, 720, -1, "1280*720P"},  {720, 576, 0, "720*576P"},
                                  {720, 288, 2, "720*576I"},     {720, 480, 0, "720*480P"},
                                  {720, 240, 2, "720*480I"},     {1440, 288, 1, "720*576I"},
                                  {1440, 240, 1, "720*480I"}};
  char res[32] = {};
  for (const Row& r : kRows) {
    if (r.w != w || r.h != h) continue;
    // For example, 1920x540 with interlace 1 matches the second row through the "0 or 1" rule.
    // 1920x1080 with interlace 1 matches no row and falls to the default text, which here also
    // reads "1920*1080P".
    const bool match = r.il == -1 || (r.il == 2 && (interlace == 0 || interlace == 1)) || r.il == interlace;
    if (match) {
      Protocol_Copy(res, r.text);
      break;
    }
  }
  // An unmatched size is always labelled progressive. For example, 1024x768 becomes "1024*768P".
  if (res[0] == '\0') std::snprintf(res, sizeof res, "%d*%dP", w, h);
  // Colour space 1 is YCBCR422, 2 is YCBCR444, and any other value is RGB444.
  const char* color = colorSpace == 1 ? "YCBCR422" : (colorSpace == 2 ? "YCBCR444" : "RGB444");
  char text[64];
  // The frame rate follows the resolution text directly. For example, 1920x540 interlaced at 60
  // fps in colour space 0 gives "1920*1080I60 RGB444".
  std::snprintf(text, sizeof text, "%s%d %s", res, fps, color);
  // The result is cut to at most 32 bytes, even when the caller's buffer is larger.
  Protocol_Copy(out, outCap < 32 ? outCap : 32, text);
}

namespace {
// The rate control the encoder channel runs with (1 CBR, 2 VBR), not the stored setting: the
// device codes both streams in VBR whatever "ratecontrol" was set to, and says so.
int32_t RateControlInUse(const MEDIA_VENC_ATTR_S& venc) {
  // Only MEDIA_RC_CBR reports 1; every other mode reports 2.
  return MAIN_Load(venc.enRcMode) == MEDIA_RC_CBR ? 1 : 2;
}
}  // namespace

int32_t Main_Protocolserver_getEncodeparams(void*, PROTOCOL_ENC_PARAMS_S* p) {
  const STREAM_ATTR_S& cfg = g_stConfigAttr.stMainAttr;
  const MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
  // Type and resolution are sent one higher than stored: a stored 0 goes out as 1.
  p->s32EncType = static_cast<int32_t>(MAIN_Load(cfg.u32Enctype)) + 1;
  p->s32EncRes = static_cast<int32_t>(cfg.u32Encres) + 1;
  p->s32Fps = static_cast<int32_t>(MAIN_Load(cfg.u32Fps));
  p->s32RateControl = RateControlInUse(m.stMainVencAttr);
  // The words the encoder change can rewrite are read with MAIN_Load; the rest are plain reads of
  // the records.
  p->s32Bitrate = static_cast<int32_t>(MAIN_Load(cfg.u32Videobitrate));
  p->s32AudioInput = static_cast<int32_t>(cfg.u32Audioinput);
  p->s32AudioCodec = static_cast<int32_t>(cfg.u32Audiocodec);
  p->s32AudioFreq = MAIN_Word(g_stMainServerAttr.enSample).load();
  p->s32AudioBitrate = static_cast<int32_t>(cfg.u32Audiobitrate);
  // Without a captured signal, the receiver is not asked for video information at all.
  if (!SignalCaptured()) {
    Protocol_Copy(p->azVideoResStatus, "No Signal");
    Protocol_Copy(p->azHdcpStatus, "NONE");
  } else {
    MI_SNR_CustVideoInfo_t info{};
    Media_SNR_GetVideoInfo(&info);
    // The receiver reports no colour space through the mailbox: RGB unless told otherwise.
    Protocol_TimingText(info.u16VideoWidth, info.u16VideoHeight, info.u8VideoFps, info.u16Interlace, 0,
                        p->azVideoResStatus, sizeof p->azVideoResStatus);
    // Only HDCP state 1 reports "HDCP 1.4"; every other state reports "NONE".
    Protocol_Copy(p->azHdcpStatus, g_hdcp_state.load() == 1 ? "HDCP 1.4" : "NONE");
  }
  p->s32Voltage = g_stConfigAttr.stManual.s32IrVoltage;
  p->s32Lcd = g_stConfigAttr.stManual.s32LcdMode;
  p->s32Led = g_stConfigAttr.stManual.s32LedDisplayMode;
  p->s32AudioEnable = static_cast<int32_t>(cfg.u32Audioenable);
  // Width and height come from the encoder channel's attributes, not from the stored setting.
  p->s32Width = static_cast<int32_t>(MAIN_Load(m.stMainVencAttr.u32Width));
  p->s32Height = static_cast<int32_t>(MAIN_Load(m.stMainVencAttr.u32Height));
  return 0;
}

// The sub stream reports no resolution index, audio input or codec. Its width and height come from
// the stored sub setting, while its rate control comes from the sub encoder channel.
int32_t Main_Protocolserver_getEncodeSubparams(void*, PROTOCOL_ENC_SUBPARAMS_S* p) {
  const STREAM_ATTR_S& cfg = g_stConfigAttr.stSubAttr;
  p->s32EncType = static_cast<int32_t>(MAIN_Load(cfg.u32Enctype)) + 1;
  p->s32Fps = static_cast<int32_t>(MAIN_Load(cfg.u32Fps));
  p->s32RateControl = RateControlInUse(g_stMainServerAttr.stMainMediaAttr.stSubVencAttr);
  p->s32Bitrate = static_cast<int32_t>(MAIN_Load(cfg.u32Videobitrate));
  p->s32AudioFreq = MAIN_Word(g_stMainServerAttr.enSample).load();
  p->s32AudioBitrate = static_cast<int32_t>(cfg.u32Audiobitrate);
  p->s32AudioEnable = static_cast<int32_t>(cfg.u32Audioenable);
  p->s32Width = static_cast<int32_t>(MAIN_Load(cfg.u32Width));
  p->s32Height = static_cast<int32_t>(MAIN_Load(cfg.u32Height));
  return 0;
}

int32_t Main_Protocolserver_ongetNet(void*, PROTOCOL_NET_INFO_S* p) {
  const NET_CONFIG_S& c = NetBlock();
  // The DHCP server flag is sent as 0 or 1 from the stored setting.
  p->bDhcpServer = g_stConfigAttr.stNetAttr.bDhcpServer != 0 ? 1 : 0;
  // The mode the device runs in, not the stored one.
  p->bStatic = MAIN_Dhcpclient_Mode(&g_stMainServerAttr.stNetServer.stDhcp) == 1 ? 0 : 1;
  ReadField(p->azAddr, sizeof p->azAddr, c.azHostIP);
  ReadField(p->azMask, sizeof p->azMask, c.azNetmask);
  ReadField(p->azGateway, sizeof p->azGateway, c.azGateway);
  ReadField(p->azMac, sizeof p->azMac, c.azMac);
  p->s32HttpPort = c.s32HttpPort;
  return 0;
}

// A network change goes to the network worker as one record, like the web's, so the two never
// apply beside each other. DHCP is answered at once; a static change is answered with the
// worker's outcome: the addresses are checked first, and a step that fails puts the previous
// addresses and the DHCP mode back.
int32_t Main_Protocolserver_onsetNet(void*, PROTOCOL_NET_INFO_S* p) {
  // The request starts zeroed, so any flag not set below stays off.
  NET_CHANGE_REQ_S req{};
  if (p->bStatic == 0) {
    // The worker falls back to the link-local address when leaving a static one and switches
    // the DHCP client on, as for the web interface.
    req.enDHCP = 1;
    // The DHCP request is only queued. The answer 0 does not wait for the worker or report its
    // outcome.
    Net_RequestChange(req);
    return 0;
  }
  // Nothing is handed over or stored when the addresses are not a usable triple.
  if (checkIPMASKGW(p->azAddr, p->azMask, p->azGateway) != 0) {
    MAIN_LOG("[%s]: net params refused: %s %s %s\n", p->azAddr, p->azMask, p->azGateway);
    return -1;
  }
  req.enDHCP = 0;
  req.bSetIP = 1;
  // bSetIP and bWhole ask the worker to apply address, mask and gateway together as one static
  // change.
  req.bWhole = 1;
  MAIN_CopyString(req.azIP, p->azAddr);
  MAIN_CopyString(req.azMask, p->azMask);
  MAIN_CopyString(req.azGateway, p->azGateway);
  // Net_RequestChange's result identifies the queued change for Net_WaitChange. Any outcome other
  // than NET_CHANGE_APPLIED, including a wait that runs out after 5000 ms, answers -1.
  const int32_t r = Net_WaitChange(Net_RequestChange(req), kNetChangeWaitMs);
  if (r != NET_CHANGE_APPLIED) MAIN_LOG("[%s]: net params not applied (%d)\n", r);
  return r == NET_CHANGE_APPLIED ? 0 : -1;
}

int32_t Main_Protocolserver_ongetSerialparams(void*, PROTOCOL_SERIAL_PARAMS_S* p) {
  const SERIAL_ATTR_S& s = g_stConfigAttr.stSerialAttr;
  p->s32Baudrate = static_cast<int32_t>(s.u32Baudrate);
  p->s32Databits = static_cast<int32_t>(s.u32Databits);
  // Parity is passed through MAIN_Serial_ParitySwap here and in onsetSerialparams. The other three
  // values are sent exactly as stored.
  p->s32Parity = static_cast<int32_t>(MAIN_Serial_ParitySwap(s.u32Parity));
  p->s32Stopbits = static_cast<int32_t>(s.u32Stopbits);
  return 0;
}

int32_t Main_Protocolserver_onsetSerialparams(void*, PROTOCOL_SERIAL_PARAMS_S* p) {
  MAIN_LOG("[%s]: [%s,%d]: serial->Baudrate=%d,serial->Databits=%d,serial->parity=%d,serial->StopBits=%d\n", __func__,
           __LINE__, p->s32Baudrate, p->s32Databits, p->s32Parity, p->s32Stopbits);
  // A fresh record is built from the request, with the signed protocol values cast to unsigned.
  SERIAL_ATTR_S n{};
  n.u32Baudrate = static_cast<uint32_t>(p->s32Baudrate);
  n.u32Databits = static_cast<uint32_t>(p->s32Databits);
  n.u32Parity = MAIN_Serial_ParitySwap(static_cast<uint32_t>(p->s32Parity));
  n.u32Stopbits = static_cast<uint32_t>(p->s32Stopbits);
  // A parity the port does not know is refused; the rest is corrected as at start-up.
  return MAIN_Serial_Set(n) == MAIN_SERIAL_REFUSED ? -1 : 0;
}

int32_t Main_Protocolserver_ongetStream(void*, PROTOCOL_STREAM_LIST_S* p) {
  const MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
  bool enable = SignalCaptured();
  const uint8_t hdcp = g_hdcp_state.load();
  // The connect status is read only on board types 0 and 1. On other boards the capture state
  // alone decides, and the HDCP state is only logged.
  if (const int32_t type = g_enBoardType.load(); type == 0 || type == 1) {
    // With the repeater a picture counts only while its output to the receiver holds video.
    const uint8_t connect = GSV_Kit_GetConnectStatus();
    MAIN_LOG("[%s]: %s: vicapstart %d connectstatus %d\n", __func__, enable ? 1 : 0, static_cast<int>(connect));
    enable = enable && connect == 0;
  } else {
    MAIN_LOG("[%s]: %s: vicapstart %d, g_hdcp_state:%d\n", __func__, enable ? 1 : 0, static_cast<int>(hdcp));
  }
  char ip[32];
  ReadField(ip, sizeof ip, NetBlock().azHostIP);
  char alias[32];
  ReadField(alias, sizeof alias, g_stConfigAttr.stDevAttr.azAlias);
  // Input format codes 10 and 9 are sent as 12 and 11; every other code is sent unchanged.
  int32_t vsync = m.enInputFormat;
  if (vsync == 10) vsync = 12;
  else if (vsync == 9) vsync = 11;
  // There are always two entries, main then sub, and both share the same enable, HDCP, alias,
  // vsync and audio rate.
  p->s32Count = 2;
  p->s32Id = g_stConfigAttr.stManual.s32ID;
  const MEDIA_VENC_ATTR_S* venc[2] = {&m.stMainVencAttr, &m.stSubVencAttr};
  const char* path[2] = {"main/av_stream", "sub/av_stream"};
  for (int i = 0; i < 2; ++i) {
    PROTOCOL_STREAM_S& s = p->astStream[i];
    s.bEnable = enable ? 1 : 0;
    // A disabled stream reports HDCP 0, whatever the current state is.
    s.s32Hdcp = enable ? hdcp : 0;
    s.s32Width = static_cast<int32_t>(MAIN_Load(venc[i]->u32Width));
    s.s32Height = static_cast<int32_t>(MAIN_Load(venc[i]->u32Height));
    std::snprintf(s.azUrl, sizeof s.azUrl, "rtsp://%s:554/live/%s", ip, path[i]);
    Protocol_Copy(s.azAlias, alias);
    s.s32Vsync = vsync;
    s.s32Async = static_cast<int32_t>(m.stAiAttr.enInSamplerate);
  }
  if (enable) {
    MAIN_LOG("[%s]: [%s]bEnstream %d,async %d,s32HdcpStatus %d\n", __func__, 1, p->astStream[0].s32Async,
             p->astStream[0].s32Hdcp);
  }
  return 0;
}

int32_t Main_Protocolserver_onupdateFirmware(void*, const PROTOCOL_FW_PACKET_S* p) {
  PROTOCOL_UPDATE_PACKET_S packet{};
  packet.u16Magic = 0xEFFE;
  // Counts start at 1. Count 1 gets flag 0, even if it is also the last packet. The count
  // PROTOCOL_FW_LAST_PACKET gets 0x80, and every other count gets 0x20. The index is the count
  // minus one, so count 5 gives flag 0x20 and index 4.
  packet.u8Flag = p->s32Count == 1 ? 0 : (p->s32Count == PROTOCOL_FW_LAST_PACKET ? 0x80 : 0x20);
  packet.u16Index = static_cast<uint16_t>(p->s32Count - 1);
  packet.u32Length = static_cast<uint32_t>(p->s32Length);
  packet.pData = p->pData;
  const PROTOCOL_FIRMWARE_SINK_PFN fn = s_firmwareSink.load();
  // The sink is loaded once. Any nonzero result from it answers -1.
  const int32_t ret = fn != nullptr ? fn(&packet) : -1;
  if (ret != 0) {
    MAIN_LOG("[%s]: ImageRecv failed with %#x!\n", ret);
    return -1;
  }
  return 0;
}

int32_t Main_Protocolserver_ongetUpgradeStatus(void*, PROTOCOL_UPGRADE_STATUS_S* p) {
  static constexpr const char* kStates[] = {"idle", "receiving", "checking", "writing", "restarting"};
  static constexpr const char* kSources[] = {"tcp", "control", "web"};
  const int32_t state = Image_GetState();
  // States 0 to 4 have names; any other value reports "idle". Sources 0 to 2 have names; any other
  // value reports an empty string.
  Protocol_Copy(p->azState, state >= 0 && state < 5 ? kStates[state] : "idle");
  // The percentage is written directly into the reply by getUpgareStatus.
  getUpgareStatus(&p->s32Percent);
  const UPGRADE_REFUSAL_S r = Image_LastRefusal();
  p->u32Refusals = r.count;
  Protocol_Copy(p->azSource, r.source >= 0 && r.source < 3 ? kSources[r.source] : "");
  Protocol_Copy(p->azReason, r.reason);
  return 0;
}

// A null model, or text that MAIN_CONFIG_TextStorable rejects, answers -1 and leaves g_azModel
// unchanged.
int32_t Main_Protocolserver_onsetModel(void*, const char* model) {
  if (model == nullptr || !MAIN_CONFIG_TextStorable(model)) {
    MAIN_LOG("[%s]: model refused (quote or control character)\n");
    return -1;
  }
  // Not saved: the model read from the identity files returns at the next start.
  std::lock_guard<std::mutex> lock(MAIN_CONFIG_Mutex());
  // Written under the same record lock that ReadField takes.
  Protocol_Copy(g_azModel, model);
  return 0;
}

namespace {

// Copies the EDID of decoder `rxid`: asks it (waiting up to 1 s for the answer) and presents a
// whole, sound EDID as the copy.
int32_t CopyEdidNow(int32_t rxid) {
  PROTOCOL_CLIENT_S* client = MAIN_Protocolclient_Get();
  char text[512];
  // No client, or no answer from the decoder within 1000 ms, answers -1 and leaves the slot and
  // index unchanged.
  if (client == nullptr || Protocol_client_getDecodeEdid(client, rxid, 1000, text, sizeof text) != 0) {
    MAIN_LOG("[%s]: Protocol_client_getDecodeEdid err!\n");
    return -1;
  }
  uint8_t raw[EDID_BLOCK_LEN] = {};
  const int32_t n = Protocol_DecodeParam(text, raw, sizeof raw);
  uint8_t edid[EDID_BLOCK_LEN];
  // Only a whole, sound EDID enters the copy slot and changes the index.
  if (n < 0 || EDID_CheckUpload(raw, static_cast<std::size_t>(n), edid) != 0) {
    MAIN_LOG("[%s]: [%s]edid wrong\n", "Main_Protocolserver_oncopyEdid");
    return 0;
  }
  MAIN_LOG("[%s]: [%s]copy edid\n", "Main_Protocolserver_oncopyEdid");
  // The copy is filtered before it is stored. The index switches to EDID_INDEX_COPY and the
  // records are updated before the preset's result is looked at, so a failed preset still leaves
  // the copy selected.
  EDID_Filte4k(edid);
  setEdid(edid);
  CONFIG_SetEdidIndex(EDID_INDEX_COPY);
  const int32_t ret = MAIN_SetEDID_preset(g_stMainServerAttr.pAVSourceHandle);
  MAIN_CONFIG_Update();
  if (ret != 0) {
    MAIN_LOG("[%s]: AVSource_setEdid failed with %#x!\n", ret);
    return -1;
  }
  return 0;
}

// The EDID copy runs on a worker of its own ("EdidCopy"), so the thread that received the
// request (the control protocol's only receive thread, the RS-232 relay) goes on at once. One
// copy at a time: a request that comes while one waits or runs is dropped.
std::mutex s_copyMutex;
std::condition_variable s_copyWake;
int32_t s_copyPending = -1;  // decoder ID waiting for the worker, -1 for none
bool s_copyBusy = false;     // a copy is being carried out
// Owns the worker thread. oncopyEdid starts it, and Main_Protocolserver_EdidCopyStop stops it.
MAIN_ThreadSlot s_copySlot;
// Given to the liveness beat on each turn of the loop, so a copy may take up to this long before
// the worker counts as stalled.
constexpr uint32_t kCopyDeadlineMs = 10000;  // the decoder's 1 s plus presenting the EDID

void EdidCopyWorker(const std::atomic<bool>& run) {
  MAIN_SetThreadName("EdidCopy");
  while (run.load()) {
    // The worker beats once per loop. An idle loop comes round at least every 500 ms.
    MAIN_Liveness_Beat("EdidCopy", kCopyDeadlineMs);
    int32_t rxid = -1;
    {
      std::unique_lock<std::mutex> lock(s_copyMutex);
      // wait_for also returns on timeout. The pending check below then loops back, which re-reads
      // the run flag.
      s_copyWake.wait_for(lock, std::chrono::milliseconds(500), [&] { return s_copyPending >= 0 || !run.load(); });
      if (s_copyPending < 0) continue;
      rxid = s_copyPending;
      s_copyPending = -1;
      // The request is taken and busy is set in one locked step, so oncopyEdid never sees a moment
      // with neither a pending request nor a busy flag set.
      s_copyBusy = true;
    }
    // The copy runs without the lock, so new requests and idle queries are not held up during the
    // decoder's wait of up to 1 s.
    CopyEdidNow(rxid);
    std::lock_guard<std::mutex> lock(s_copyMutex);
    s_copyBusy = false;
  }
}

}  // namespace

int32_t Main_Protocolserver_oncopyEdid(void*, int32_t rxid) {
  // The worker is started on demand here. A nonzero result answers -1 and queues nothing.
  if (const int32_t err = s_copySlot.Start(EdidCopyWorker); err != 0) {
    MAIN_LOG("[%s]: EdidCopy thread not started (%d)\n", err);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(s_copyMutex);
    if (s_copyPending >= 0 || s_copyBusy) {
      MAIN_LOG("[%s]: edid copy from %d dropped: a copy is under way\n", rxid);
      // A request that arrives while a copy is pending or running still answers 0.
      return 0;
    }
    s_copyPending = rxid;
  }
  // The notification is sent after the lock is released, so the woken worker can take the lock at
  // once.
  s_copyWake.notify_one();
  return 0;
}

bool Main_Protocolserver_EdidCopyIdle() {
  std::lock_guard<std::mutex> lock(s_copyMutex);
  // True only when nothing is queued and nothing is running.
  return s_copyPending < 0 && !s_copyBusy;
}

void Main_Protocolserver_EdidCopyStop() {
  // Taking and releasing the lock before notify_all means a worker that has already tested its
  // predicate under the lock is asleep when the notification arrives, so the wake is not lost.
  s_copySlot.Stop([] {
    { std::lock_guard<std::mutex> lock(s_copyMutex); }
    s_copyWake.notify_all();
  });
  std::lock_guard<std::mutex> lock(s_copyMutex);
  // Clearing both flags after the stop lets a later start begin with no request queued.
  s_copyPending = -1;
  s_copyBusy = false;
}

int32_t Main_Protocolserver_ongetIframe(void*) {
  static std::mutex s_lock;
  static bool s_requested = false;
  static std::chrono::steady_clock::time_point s_when;
  {
    std::lock_guard<std::mutex> lock(s_lock);
    const auto now = std::chrono::steady_clock::now();
    // At most one request is acted on per 1000 ms. For example, calls at 0 ms, 400 ms and 1100 ms:
    // the first asks for key frames, the second answers 0 and does nothing, and the third asks
    // again (1100 - 0 >= 1000).
    if (s_requested && now - s_when >= std::chrono::milliseconds(1000)) s_requested = false;
    if (s_requested) return 0;
    s_requested = true;
    s_when = now;
  }
  const MEDIA_ATTR_S& m = g_stMainServerAttr.stMainMediaAttr;
  // The sub channel is asked first, then the main channel. A failure is only logged and the answer
  // stays 0.
  for (const int32_t chn : {m.s32SubVencChn, m.s32MainVencChn}) {
    if (HI_Media_Venc_RequestIDR(chn) != 0) MAIN_LOG("[%s]: HI_Media_Venc_RequestIDR %d fail\n", chn);
  }
  return 0;
}

// Every handler in the table ignores its user pointer. MAIN_Protocolserver_start passes the server
// itself as user.
PROTOCOL_SERVER_OPS_S MAIN_Protocolserver_Ops(void* user) {
  PROTOCOL_SERVER_OPS_S o{};
  o.getDeviceid = Main_Protocolserver_getDeviceid;
  o.getDeviceinfo = Main_Protocolserver_getDeviceinfo;
  o.ongetAlias = Main_Protocolserver_ongetAlias;
  o.onsetAlias = Main_Protocolserver_onsetAlias;
  o.onremoveAlias = Main_Protocolserver_onremoveAlias;
  o.ongetId = Main_Protocolserver_ongetId;
  o.onsetId = Main_Protocolserver_onsetId;
  o.ongetTxEdidIndex = Main_Protocolserver_ongetTxEdidIndex;
  o.onsetTxEdidIndex = SetTxEdidIndex;
  o.ongetIrVoltage = GetIrVoltage;
  o.onsetIrVoltage = SetIrVoltage;
  o.ongetDisplayMode = GetDisplayMode;
  o.onsetDisplayMode = SetDisplayMode;
  o.ongetPwrLedMode = GetPwrLedMode;
  o.onsetPwrLedMode = SetPwrLedMode;
  o.ongetHdcpMode = GetHdcpMode;
  o.onsetHdcpMode = SetHdcpMode;
  o.ongetStreamDbg = GetStreamDbg;
  o.onsetStreamDbg = SetStreamDbg;
  o.onsetTxAudioFormat = Main_Protocolserver_onsetTxAudioFormat;
  o.ongetButtonsMode = EmptyGetIntOp;
  o.onsetButtonsMode = EmptyIntOp;
  o.ongetIrMode = EmptyGetIntOp;
  o.onsetIrMode = EmptyIntOp;
  o.getEncodeparams = Main_Protocolserver_getEncodeparams;
  o.setEncodeparams = Main_Protocolserver_setEncodeparams;
  o.getEncodeSubparams = Main_Protocolserver_getEncodeSubparams;
  o.setEncodeSubparams = Main_Protocolserver_setEncodeSubparams;
  o.getDecodeparams = EmptyDecOp;
  o.setDecodeparams = EmptyDecOp;
  o.ongetNet = Main_Protocolserver_ongetNet;
  o.onsetNet = Main_Protocolserver_onsetNet;
  o.ongetMatrix = EmptySourceOp;
  o.onsetMatrix = EmptySourceOp;
  o.onclearMatrix = EmptySourceOp;
  o.ongetSerialparams = Main_Protocolserver_ongetSerialparams;
  o.onsetSerialparams = Main_Protocolserver_onsetSerialparams;
  o.ongetSerialMatrix = GetSerialMatrix;
  o.onsetSerialMatrix = SetSerialMatrix;
  o.onclearSerialMatrix = ClearSerialMatrix;
  o.onrecvSerialData = RecvSerialData;
  o.ongetIrMatrix = GetIrMatrix;
  o.onsetIrMatrix = SetIrMatrix;
  o.onclearIrMatrix = ClearIrMatrix;
  o.onrecvIrData = RecvIrData;
  o.ongetStream = Main_Protocolserver_ongetStream;
  o.onupdateFirmware = Main_Protocolserver_onupdateFirmware;
  o.ongetUpgradeStatus = Main_Protocolserver_ongetUpgradeStatus;
  o.onsetModel = Main_Protocolserver_onsetModel;
  o.onsetEdid = SetEdid;
  o.onsetUserEdid = SetUserEdid;
  o.onsetEdidIndex = SetEdidIndex;
  o.oncopyEdid = Main_Protocolserver_oncopyEdid;
  o.ongetIframe = Main_Protocolserver_ongetIframe;
  o.reserved = nullptr;
  o.onshowMe = ShowMe;
  o.onReboot = Reboot;
  o.onFactory = Factory;
  o.pUser = user;
  (void)EmptyOp;
  return o;
}

int32_t MAIN_Protocolserver_start(PROTOCOL_ENDPOINT_S* e) {
  // A null endpoint, or one whose state is not 0, answers 0 without starting anything.
  if (e == nullptr || e->s32State != 0) return 0;
  PROTOCOL_SERVER_S* s = nullptr;
  int32_t ret = protocol_server_init(&s, e->azEthName, e->azGroupIP, e->s32Port);
  // Each step after init deinitialises the server on failure and answers -1, leaving the
  // endpoint's state and handle untouched.
  if (ret != 0) {
    MAIN_LOG("[%s]: protocol_server_init failed with %#x!\n", ret);
    return -1;
  }
  ret = protocol_server_attach(s, MAIN_Protocolserver_Ops(s));
  if (ret != 0) {
    MAIN_LOG("[%s]: protocol_server_attach failed with %#x!\n", ret);
    protocol_server_deinit(s);
    return -1;
  }
  ret = protocol_server_start(s);
  if (ret != 0) {
    MAIN_LOG("[%s]: protocol_server_start failed with %#x!\n", ret);
    protocol_server_deinit(s);
    return -1;
  }
  // State and handle are set only after all three steps have succeeded.
  e->s32State = 1;
  e->hHandle = s;
  // The device id is known now (from the interface): the client sends it as its hostid.
  char devid[32];
  ReadField(devid, sizeof devid, g_stConfigAttr.stDevAttr.azDeviceId);
  Protocol_client_setHostId(MAIN_Protocolclient_Get(), devid);
  // The group address is written to searchip under the board root. A file that cannot be opened is
  // logged, but the start still answers 0.
  FILE* fp = std::fopen(platform::BoardPath("/tmp/searchip").c_str(), "w");
  if (fp == nullptr) {
    MAIN_LOG("[%s]: fopen /tmp/searchip err!");
    return 0;
  }
  std::fputs(e->azGroupIP, fp);
  std::fclose(fp);
  return 0;
}

int32_t MAIN_Protocolserver_stop(PROTOCOL_ENDPOINT_S* e) {
  if (e == nullptr || e->s32State == 0) return 0;
  auto* s = static_cast<PROTOCOL_SERVER_S*>(e->hHandle);
  // Stop and detach are both tried whatever the other returns. Deinit runs only when both succeed.
  const int32_t a = protocol_server_stop(s);
  const int32_t b = protocol_server_detach(s);
  const int32_t c = a == 0 && b == 0 ? protocol_server_deinit(s) : -1;
  // On any failure, state and handle are kept, so a later stop can try again. The logged code is
  // the three results ORed together.
  if (a == 0 && b == 0 && c == 0) {
    e->s32State = 0;
    e->hHandle = nullptr;
    return 0;
  }
  MAIN_LOG("[%s]: MAIN_Protocolserver_stop failed with %#x!\n", a | b | c);
  return -1;
}
