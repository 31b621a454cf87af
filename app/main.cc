// Start-up sequence and supervision loop of encoderd.
#include "app/main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/settings.h"
#include "upgrade/identity.h"
#include "core/liveness.h"
#include "core/log.h"
#include "core/records.h"
#include "Protocol/protocol_client.h"
#include "Protocol/protocol_main.h"
#include "Protocol/protocol_server.h"
#include "hdmi/avsource.h"
#include "hdmi/edid.h"
#include "hdmi/gsv2002.h"
#include "librtsp/src/main_rtspserver.h"
#include "media/audio.h"
#include "media/encoder_change.h"
#include "media/frame_sink.h"
#include "media/media.h"
#include "media/media_publisher.h"
#include "media/media_signal.h"
#include "net/dhcp_client.h"
#include "net/net_addr.h"
#include "net/net_services.h"
#include "panel/display.h"
#include "panel/gpio.h"
#include "panel/key.h"
#include "panel/led.h"
#include "panel/wdt.h"
#include "platform/board_root.h"
#include "relay/ctrl_link.h"
#include "relay/ir_relay.h"
#include "relay/ir_send.h"
#include "relay/tcp_server.h"
#include "relay/uart_relay.h"
#include "relay/udp_snap.h"
#include "relay/usb_kvm.h"
#include "serial/main_uart.h"
#include "app/rs232_cmd.h"
#include "upgrade/image_init.h"
#include "upgrade/upgrade_flow.h"
#include "web/web_api.h"

namespace {

// Runs a command of the device through the shell; the exit status is seldom examined.
int RunShell(const std::string& cmd) { return std::system(cmd.c_str()); }

// Supervision-loop state.
int32_t s_runLed = 0;
int32_t s_snapArmed = 0;

// The board's steps of the factory reset (config/save.cc runs the sequence).
const CONFIG_RESET_OPS_S kFactoryResetOps{
    [](int32_t value) { Led_Set_value(value); },
    [](const char* text) { Main_Set_LCD_String(text, 0); },
    [] { MAIN_EDID_RestoreDefault(g_stMainServerAttr.pAVSourceHandle); },
    [] { WdtReboot(); },
};

// What the front panel reaches beyond the board's I/O: its display frames go out over the IR
// link, a new ID restarts the main stream through the frame sink, and its menu presents the
// chosen EDID and switches the audio input. The clock, the waits and the save keep the panel's
// defaults.
const LCD_HOOKS_S kPanelHooks{
    nullptr,
    nullptr,
    [](const uint8_t* frame, uint32_t len) { return MAIN_Ir_SendData(&g_stMainServerAttr.stHalAttr.stIr, frame, len); },
    [] { return MEDIA_StopStream(0); },
    [] { return MEDIA_StartStream(0); },
    nullptr,
    [] { return MAIN_SetEDID_preset(g_stMainServerAttr.pAVSourceHandle); },
    [](int32_t analog) { return MAIN_Audio_set(analog, 1); },
    MEDIA_EncSetAudioInput,
};

}  // namespace

int32_t MAIN_Check_ID() {
  return CONFIG_CheckId();
}

int32_t MAIN_Var_Init() {
  g_stMainServerAttr = MAIN_SERVER_ATTR_S{};
  HAL_ATTR_S& hal = g_stMainServerAttr.stHalAttr;
  hal.stUartA.s32Fd = -1;
  hal.stUartB.s32Fd = -1;
  hal.stIr.s32Fd = -1;
  for (int32_t& fd : hal.stUsb.s32Fd) fd = -1;
  hal.s32UartSrvFd = -1;
  hal.s32UartGuestSrvFd = -1;
  hal.s32IrSrvFd = -1;
  hal.s32IrGuestSrvFd = -1;
  g_stMainServerAttr.s32KvmFd = -1;
  return 0;
}

int32_t MAIN_Hal_DefConifg() {
  MAIN_Uart_DefConfig();
  MAIN_Ir_DefConfig();
  MAIN_Usb_DefConfig();
  return 0;
}

int32_t MAIN_Init_SysPassword() {
  if (access(platform::BoardPath("/customer/passwd").c_str(), F_OK) == 0) {
    const std::string cmd =
        "mv " + platform::ShellPath("/customer/passwd") + " " + platform::ShellPath("/etc/passwd") + "\n";
    const int ret = RunShell(cmd);
    MAIN_LOG("[%s]: %s: system return %d %s\n", __func__, ret, std::strerror(errno));
  }
  return 0;
}

// The watchdog runs 3 s from step 13 on. Start-up feeds it after every step that follows, so a
// busy board (steps 14 to 38 together can take longer than 3 s) is not restarted in the middle
// of its start-up; a step that hangs still restarts it. Start-up and the supervision loop feed
// only while every watched thread has checked in.
void MAIN_FeedIfAlive() {
  if (MAIN_Liveness_AllFresh()) MAIN_WdtKeepLive();
}

void MAIN_Supervise_Pass() {
  // 1. Feed the watchdog (not once a restart has been requested through it), and only while
  //    every watched thread has checked in within its deadline: a wedged thread restarts the
  //    board.
  MAIN_FeedIfAlive();

  // 2. Drop flag of the keyboard and mouse relay (cleared on the third pass that finds it set).
  MAIN_Usb_SkipTick();

  // 3. Run LED: 1, 0, 1, 0, ... starting with 1, a 1 Hz blink.
  s_runLed = s_runLed ? 0 : 1;
  MAIN_LED_SetStatus(s_runLed);

  // 4. Snapshot once a second while video runs; otherwise remove a stale snapshot file.
  if (MAIN_Word(g_stMainServerAttr.bViCapStart).load() == 1) {
    if (!s_snapArmed) {
      s_snapArmed = 1;
    } else {
      MAIN_Media_Start_SnapShot();
      s_snapArmed = 0;
    }
  } else {
    const std::string snap = platform::BoardPath("/tmp/snap.jpg");
    if (access(snap.c_str(), F_OK) == 0) {
      std::lock_guard<std::mutex> lock(snap_mutex);
      g_snap_file.store(0);
      unlink(snap.c_str());
    }
  }
}

int MAIN_Main() {
  // Console output is line-buffered even when it goes to a pipe or file.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // 1. Debug-log path.
  std::snprintf(g_azDebugFile, sizeof g_azDebugFile, "%s", "/tmp/debug_main.txt");

  // 2. External start-up script, in the background.
  RunShell(platform::ShellPath("/customer/igmp_report.sh") + " &");

  // 3. HDMI receiver out of reset (the board type is not known yet: pin 12 only).
  MAIN_ITE_RESET_set(1);

  // 4. Run-time record.
  MAIN_Var_Init();

  // 5. Flash access (the parameter area holds the identity).
  MAIN_Image_Init();
  // 6. Version, model, MAC address and serial number.
  MAIN_Device_Info(&g_stMainServerAttr);
  // 7. Board type from the straps or the installed image name.
  MAIN_board_type_pin_init();
  MAIN_get_board_type();

  // 8. Configuration: load or create the file, then fill the records. Fatal on failure.
  MAIN_CONFIG_RegisterResetOps(&kFactoryResetOps);
  Lcd_SetHooks(&kPanelHooks);
  {
    int32_t ret = MAIN_CONFIG_Init();
    ret |= MAIN_CONFIG_Recv(&g_stConfigAttr, &g_stConfigAttrNew);
    if (ret != 0) {
      MAIN_LOG("[%s]: MAIN_CONFIG_Recv failed with %#x!\n", ret);
      return -1;
    }
  }

  // 9. Debug-log mode from the settings.
  g_bFileDebugOn.store(g_stConfigAttr.stMiscAttr.s32FileDebug);

  // 10. System password file.
  MAIN_Init_SysPassword();

  // 11. Snapshot mutex (a process-wide std::mutex, ready before main), PCM frame queue and
  //     its sender thread.
  {
    static int32_t s_frameListInit = 0;
    MAIN_Media_Frame_Init(&s_frameListInit);
    MAIN_Media_Frame_Start();
  }
  // 12. An upgrade cut short leaves its marker: the application does not start, the device
  //     waits for a new image instead.
  if (MAIN_Check_Update_Status() != 0) {
    MAIN_LOG("[%s]: Update Fail!\n");
    MAIN_Upgrade_Recovery();
  }
  // 13. Hardware watchdog, 3 s: from here on it is fed at least every 3 s.
  if (const int32_t ret = MAIN_WdtStart(); ret != 0) MAIN_LOG("[%s]: MAIN_WdtStart failed with %#x!\n", ret);

  MAIN_FeedIfAlive();
  // 14. Serial defaults; port B (IR controller link, result ignored), then port A (RS-232);
  //     then the IR controller.
  MAIN_Hal_DefConifg();
  MAIN_Uart_Init(&g_stMainServerAttr.stHalAttr.stUartB);
  if (const int32_t ret = MAIN_Uart_Init(&g_stMainServerAttr.stHalAttr.stUartA); ret != 0) {
    MAIN_LOG("[%s]: MAIN_Uart_Init failed with %#x!\n", ret);
  }
  Protocol_RegisterSerialSink(MAIN_Uart_SerialSink);
  if (const int32_t ret = MAIN_Ir_Init(&g_stMainServerAttr.stHalAttr.stIr); ret != 0)
    MAIN_LOG("[%s]: MAIN_Ir_Init failed with %#x!\n", ret);
  Protocol_RegisterIrSink(Main_IrProtocolSink);

  MAIN_FeedIfAlive();
  // 15. IR voltage (board types 0 and 1).
  if (g_enBoardType.load() == 0 || g_enBoardType.load() == 1) MAIN_IR_set(g_stConfigAttr.stManual.s32IrVoltage);

  MAIN_FeedIfAlive();
  // 16. ID correction (record only, no save), then the display.
  MAIN_Check_ID();
  Lcd_Set_value(LCD_EVENT_SHOWTXID, g_stConfigAttr.stManual.s32ID);
  if (MAIN_LcdShow_start() != 0) MAIN_LOG("[%s]: MAIN_LcdShow_start failed with %#x!\n", -1);

  MAIN_FeedIfAlive();
  // 17. Power of the video path.
  MAIN_FPGA_POWER();
  MAIN_FeedIfAlive();
  // 18. Show the ID on the display.
  MAIN_Lcd_ShowHomeID();
  MAIN_FeedIfAlive();
  // 19. Reset key; show the ID again.
  if (const int32_t ret = MAIN_KeyScan_start(); ret != 0) MAIN_LOG("[%s]: MAIN_KeyScan_start failed with %#x!\n", ret);
  MAIN_Lcd_ShowHomeID();
  MAIN_FeedIfAlive();
  // 20. Panel keys on the boards that have them.
  if (g_enBoardType.load() == 0 || g_enBoardType.load() == 2) {
    if (const int32_t ret = MAIN_KeyUpDownScan_start(); ret != 0) {
      MAIN_LOG("[%s]: MAIN_KeyUpDownScan_start failed with %#x!\n", ret);
    }
  }
  MAIN_FeedIfAlive();
  // 21. Network worker; show the ID again.
  if (const int32_t ret = MAIN_SetNetWork_start(); ret != 0) {
    MAIN_LOG("[%s]: MAIN_SetNetWork_start failed with %#x!\n", ret);
  }
  MAIN_Lcd_ShowHomeID();
  MAIN_FeedIfAlive();
  // 22. MAIN_UDPServer_Start, MAIN_UpgradeThread_start, MAIN_Pipe_Start, MAIN_Usb_Init.
  if (const int32_t ret = MAIN_UDPServer_Start(); ret != 0) MAIN_LOG("[%s]: MAIN_UDPServer_Start failed with %#x!\n", ret);
  if (MAIN_UpgradeThread_start() != 0) MAIN_LOG("[%s]: MAIN_UpgradeThread_start failed with %#x!\n", -1);
  MAIN_Pipe_Start();
  if (const int32_t ret = MAIN_Usb_Init(&g_stMainServerAttr.stHalAttr.stUsb); ret != 0)
    MAIN_LOG("[%s]: MAIN_Usb_Init failed with %#x!\n", ret);
  MAIN_FeedIfAlive();
  // 23. Addresses of eth0 from the settings.
  MAIN_Netserver_DefConifg(&g_stMainServerAttr.stNetServer);
  MAIN_Net_Conifg(&g_stMainServerAttr.stNetServer);
  MAIN_FeedIfAlive();
  // 24. Host name.
  if (const int32_t ret = MAIN_Set_Hostname(); ret != 0) MAIN_LOG("[%s]: MAIN_Set_Hostname failed with %#x!\n", ret);
  MAIN_FeedIfAlive();
  // 25. DHCP client (it also watches the link for the status LED); show the ID again.
  if (const int32_t ret = MAIN_Dhcpclient_Start(&g_stMainServerAttr.stNetServer.stDhcp); ret != 0) {
    MAIN_LOG("[%s]: MAIN_Dhcpclient_Start failed with %#x!\n", ret);
  }
  MAIN_Lcd_ShowHomeID();
  MAIN_FeedIfAlive();
  // 26. RTSP publisher (its source check is the media side's send gate), then the main and the
  // sub stream. Fatal on failure.
  MAIN_RtspServer_SetMediaOps(MAIN_Media_PublisherOps());
  {
    int32_t ret = MAIN_RtspServer_Init(&g_stRtspServer);
    if (ret == 0) ret = MAIN_RtspServer_StartStream(&g_stRtspServer, &g_stRtspMainStream);
    if (ret == 0) ret = MAIN_RtspServer_StartStream(&g_stRtspServer, &g_stRtspSubStream);
    if (ret != 0) {
      MAIN_LOG("[%s]: MAIN_RtspServer_StartStream failed with %#x!\n", ret);
      return -1;
    }
  }
  MAIN_FeedIfAlive();
  // 27. Decoder-control client (start-up goes on without it).
  Protocol_EndpointDefaults(&g_stProtocolClientEndpoint);
  MAIN_Protocolclient_Init(&g_stProtocolClientEndpoint);
  MAIN_FeedIfAlive();
  // 28. Media defaults and the media system (the video units are built on the first signal).
  MAIN_Media_DefConifg(&g_stMainServerAttr.stMainMediaAttr);
  if (MAIN_Media_Start(&g_stMainServerAttr.stMainMediaAttr) != 0)
    MAIN_LOG("[%s]: MAIN_Media_Start failed with %#x!\n", -1);
  MAIN_Media_RegisterPublisher();
  GSV_SetHdcpNotice(MEDIA_SendHdcpNotice);  // the repeater's HDCP state, in-band on the main stream
  MAIN_FeedIfAlive();
  // 29. Status and power LEDs; supervision thread.
  if (const int32_t ret = Led_Init(); ret != 0) MAIN_LOG("[%s]: Led_Init failed with %#x!\n", ret);
  MAIN_Misc_Start();
  MAIN_FeedIfAlive();
  // 30. TCP command server on 5888 (firmware upload).
  if (const int32_t ret = MAIN_TcpServer_start(5888); ret != 0) MAIN_LOG("[%s]: MAIN_TcpServer_start failed with %#x!\n", ret);
  MAIN_FeedIfAlive();
  // 31. Relay servers: the UART takeover port and the UART relay on port A; the IR and
  //     keyboard/mouse relays arrive with their devices.
  if (const int32_t ret = MAIN_UartGuestTcpServer_Start(&g_stMainServerAttr.stHalAttr.stUartA.s32Fd); ret != 0) {
    MAIN_LOG("[%s]: MAIN_UartGuestTcpServer_Start failed with %#x!\n", ret);
  }
  if (const int32_t ret = MAIN_UartTcpServer_Start(&g_stMainServerAttr.stHalAttr.stUartA.s32Fd, MAIN_Uart_Cb,
                                                   MAIN_Uart_Restart);
      ret != 0) {
    MAIN_LOG("[%s]: MAIN_UartTcpServer_Start failed with %#x!\n", ret);
  }
  if (const int32_t ret = MAIN_IrSend_Start(); ret != 0) MAIN_LOG("[%s]: MAIN_IrSend_Start failed with %#x!\n", ret);
  if (const int32_t ret = MAIN_IrGuestTcpServer_Start(&g_stMainServerAttr.stHalAttr.stUartB.s32Fd); ret != 0)
    MAIN_LOG("[%s]: MAIN_IrGuestTcpServer_Start failed with %#x!\n", ret);
  if (const int32_t ret = MAIN_IrTcpServer_Start(&g_stMainServerAttr.stHalAttr.stUartB.s32Fd); ret != 0)
    MAIN_LOG("[%s]: MAIN_IrTcpServer_Start failed with %#x!\n", ret);
  {
    MAIN_USB_S& usb = g_stMainServerAttr.stHalAttr.stUsb;
    if (const int32_t ret = MAIN_KvmTcpServer_Start(&usb.s32Fd[0], &usb.s32Fd[1], &usb.s32Fd[2]); ret != 0)
      MAIN_LOG("[%s]: MAIN_KvmTcpServer_Start failed with %#x!\n", ret);
  }
  MAIN_FeedIfAlive();
  // 32. Controller link.
  if (const int32_t ret = MAIN_ContorllerTcpClient_Start(Protocol_GetCtrlIp); ret != 0)
    MAIN_LOG("[%s]: MAIN_ContorllerTcpClient_Start failed with %#x!\n", ret);
  MAIN_FeedIfAlive();
  // 33. Device ID: the interface's MAC address as 12 hexadecimal digits (not saved here).
  {
    char id[sizeof g_stConfigAttr.stDevAttr.azDeviceId] = {};
    if (GetHostID(g_stMainServerAttr.stNetServer.stConifg.azEthName, id) == 0) {
      CONFIG_SetDeviceId(id);
      // The decoder-control client (up since step 27) sends it as its hostid from now on.
      Protocol_client_setHostId(MAIN_Protocolclient_Get(), id);
    }
  }

  MAIN_FeedIfAlive();
  // 34. Run-time stream state.
  MAIN_Media_InitRunState();
  MAIN_Audio_set(g_stConfigAttr.stMainAttr.u32Audioinput != 1, 0);

  MAIN_FeedIfAlive();
  // 35. HDMI input.
  g_stMainServerAttr.pAVSourceHandle = MAIN_AVSource_Start(MAIN_AVSourceMsgCallback, MAIN_AVSourceStopStream);
  if (g_stMainServerAttr.pAVSourceHandle == nullptr) MAIN_LOG("[%s]: MAIN_AVSource_Start failed with %#x!\n", -1);
  MAIN_FeedIfAlive();
  // 36. Media timer: the first run now, then every 100 ms after the end of the previous run.
  // (g_enCurrentRunSample was set in step 34; an analog selection there may have started
  // the capture at 48 kHz.)
  if (MAIN_Media_TimerInit() == 0) MAIN_Media_TimerThread(100);
  MAIN_FeedIfAlive();
  // 37. Run LED; audio unmuted; sleep 1 s.
  MAIN_LED_Init();
  MAIN_Audio_Mute(0);
  sleep(1);
  MAIN_FeedIfAlive();
  // 38. Control protocol server.
  Protocol_EndpointDefaults(&g_stProtocolServerEndpoint);
  MAIN_Protocolserver_start(&g_stProtocolServerEndpoint);
  // 39. Feed the watchdog four times, 500 ms apart, before the slow last steps.
  for (int i = 0; i < 4; ++i) {
    MAIN_FeedIfAlive();
    usleep(500 * 1000);
  }
  // 40. avahi-daemon.
  MAIN_Avahi_Start();
  // 41. Repeater kit on board types 0 and 1.
  if (g_enBoardType.load() == 0 || g_enBoardType.load() == 1) {
    MAIN_LOG("[%s]: gsv run\n");
    MAIN_GSV_Start();
    MAIN_LOG("[%s]: gsv out\n");
    if (MAIN_GSV_GetStatus_Start() != 0) MAIN_LOG("[%s]: MAIN_GSV_GetStatus_Start failed with %#x!\n", -1);
  }

  // 42. Supervision loop.
  for (;;) {
    MAIN_Supervise_Pass();
    usleep(500 * 1000);
  }
}
