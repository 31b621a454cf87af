// The upgrade flow: images arrive in chunks (TCP port 5888, the control protocol) or as a
// whole file from the web server, are verified, and are written partition by partition; the
// device then restarts through the watchdog.
//
// One upgrade at a time: the first chunk of a channel takes the receiver; chunks of other
// channels and web hand-overs are refused as busy until that transfer ends, fails, is silent,
// falls behind the minimum rate or passes its deadline (upgrade_limits.h); a new sender may
// take the slot from a transfer that is behind the minimum rate. Each channel assembles its
// image in its own file. Once writing has started, every new upgrade is refused until the
// device restarts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The chunk record both chunk channels hand to the receiver (in memory, not a wire format).
struct UpdatePacket_S {
  uint16_t magic;  // 0xEFFE
  uint8_t flag;    // UPDATE_FLAG_*
  uint16_t index;
  uint32_t length;
  const uint8_t* data;
};
constexpr uint16_t UPDATE_PACKET_MAGIC = 0xEFFE;
constexpr uint8_t UPDATE_FLAG_FIRST = 0;
constexpr uint8_t UPDATE_FLAG_MORE = 32;
constexpr uint8_t UPDATE_FLAG_LAST = 128;

// Delivery channels, each with its own file.
enum UPGRADE_SOURCE_E : int32_t { UPGRADE_SRC_TCP = 0, UPGRADE_SRC_CONTROL = 1, UPGRADE_SRC_WEB = 2 };
constexpr const char* UPGRADE_TCP_FILE = "/tmp/upgrade_tcp.bin";
constexpr const char* UPGRADE_CONTROL_FILE = "/tmp/upgrade_ctl.bin";
constexpr const char* UPGRADE_WEB_FILE = "/tmp/upgrade_web.bin";
constexpr const char* UPGRADE_WEB_DIR = "/tmp/upgrade";
constexpr const char* UPGRADE_MARKER = "/root/update";

// Receiver states (Image_GetState).
enum UPGRADE_STATE_E : int32_t {
  UPGRADE_IDLE = 0,
  UPGRADE_RECEIVING = 1,
  UPGRADE_CHECKING = 2,
  UPGRADE_WRITING = 3,
  UPGRADE_RESTARTING = 4,
};

// Hand-off flag of the upgrade thread: 0 idle, 1 a verified web image waits, 2 written.
extern std::atomic<int32_t> g_upgradeimg_flag;
extern std::atomic<int32_t> g_upgrade_start_flag;

// Receiver of the control protocol's "update tx" chunks: packet 1 is sent with flag 0 and
// index 0, packet 16384 with flag 128, any other with flag 32 and index = packet - 1. The
// second argument (an exit callback of the sender) is not used. 0, or -1 (refused).
int32_t ImageRecv(const UpdatePacket_S* pstPacket, void* pfnExit = nullptr);
// The same for a numbered control-protocol packet ("count" 1 .. 16384).
int32_t Image_RecvControlPacket(int32_t s32Count, const uint8_t* data, uint32_t length);
// The receiver itself: `owner` tells senders of one channel apart (the TCP client socket).
int32_t Image_RecvFrom(int32_t source, int32_t owner, const UpdatePacket_S* pstPacket);
// A sender has gone (TCP client closed): its unfinished transfer is dropped.
void Image_SenderGone(int32_t source, int32_t owner);
// Drops a transfer that is silent, too slow or past its deadline (upgrade_limits.h); the
// upgrade thread calls it on every pass, and every chunk that arrives is preceded by it.
void Image_ReapIdle();

int32_t Image_GetState();
// The liveness registration of the calling thread (core/liveness.h), checked in while that
// thread checks or writes an image so that long writes are not taken for a stuck thread.
void Image_SetLivenessId(int32_t id);
// Checks in the calling thread's registration, if it has one.
void Image_LivenessBeat();
// Back to idle with no transfer (unit tests; on the device the restart does this).
void Image_ClearState();
void ImageReset();
int32_t ImageDeinit();

// Writes the checked image at `path` (the description from check_upgrade_file). 0 or -1;
// on success the device restarts.
int32_t ImageUpdate(const char* path, uint32_t length);
// The web image waiting for the upgrade thread.
int32_t upgrade_file();

// Writes one partition from the file; the checksum of what the flash holds afterwards must be
// `crc` (the register value). 0 or -1.
int32_t FlashEraseAndWriteByFile(const char* name, uint32_t offset, uint32_t length, const char* path, uint32_t crc);
void FlashResetWriteSizeAll();
int32_t FlashGetWriteSizeAll(uint32_t* out);

// Marker directory /root/update: present while partitions are being written.
int32_t MAIN_Save_Update_Status(int32_t on);
// -1 when the marker is present (an upgrade was cut short); 0 otherwise.
int32_t MAIN_Check_Update_Status();

int32_t MAIN_UpgradeThread_start();
int32_t MAIN_UpgradeThread_Stop();

// Takes an image the web server has placed in /tmp/upgrade/ (web command "SetUpgradeFW").
// 0: an image is handed to the upgrade thread (or one already waits); 1: no valid image.
int32_t MAIN_Web_handle_upgrade();

// The web image handed to the upgrade thread could not be written (the flash failed); true
// until the next hand-off. The device's text for it is UPGRADE_FAILED_TEXT.
bool Image_WebWriteFailed();
constexpr const char* UPGRADE_FAILED_TEXT = "Firmware upgrade failed!";

// Why the last upgrade was refused or failed, on any path: the reason as the device logged it
// (its check's message, "upgrade busy...", a flash write that failed); `count` grows with each
// refusal (0: none since start-up), so a sender can tell its own from an older one.
struct UPGRADE_REFUSAL_S {
  int32_t source = -1;  // UPGRADE_SRC_*
  uint32_t count = 0;
  std::string reason;
};
UPGRADE_REFUSAL_S Image_LastRefusal();

// Progress of the running upgrade in percent (bytes written x 100 / total); 0 before any write.
// Returns 0.
int32_t getUpgareStatus(int32_t* out);
