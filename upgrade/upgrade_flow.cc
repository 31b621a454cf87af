#include "upgrade/upgrade_flow.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/liveness.h"
#include "core/log.h"
#include "core/records.h"
#include "core/thread_name.h"
#include "panel/wdt.h"
#include "platform/board_root.h"
#include "upgrade/flash.h"
#include "upgrade/image_check.h"
#include "upgrade/param_area.h"
#include "upgrade/upgrade_limits.h"

std::atomic<int32_t> g_upgradeimg_flag{0};
std::atomic<int32_t> g_upgrade_start_flag{0};

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kProgressStep = 1048576;

// The transfer in progress on one of the chunk channels (one at a time).
struct Session {
  int32_t source = -1;  // -1: none
  int32_t owner = -1;
  int fd = -1;
  uint32_t recvLength = 0;
  uint32_t progressMark = 0;
  int32_t lastIndex = -1;
  Clock::time_point started;
  Clock::time_point last;
  Clock::time_point windowStart;  // the rate window: bytes received since windowStart
  uint64_t windowBytes = 0;
  std::string path;
};

std::mutex s_recvLock;  // the session and the state changes out of idle
Session s_session;
std::atomic<int32_t> s_state{UPGRADE_IDLE};

std::atomic<uint32_t> s_written{0};
std::atomic<uint32_t> s_total{0};

// The web image handed to the upgrade thread, with its description.
ImageInfo_S s_webInfo;
uint32_t s_webLength = 0;

// The last web image could not be written (until the next hand-off).
std::atomic<int32_t> s_webFailed{0};

// Why the last upgrade was refused or failed, for the sender to read back.
std::mutex s_refusalLock;
UPGRADE_REFUSAL_S s_refusal;

// Notes the reason and gives the receiver's failure result.
int32_t Refuse(int32_t source, std::string reason) {
  std::lock_guard<std::mutex> lock(s_refusalLock);
  s_refusal.source = source;
  s_refusal.reason = std::move(reason);
  ++s_refusal.count;
  return -1;
}

std::atomic<int32_t> s_threadRun{0};
std::thread s_thread;

const char* FileOf(int32_t source) {
  switch (source) {
    case UPGRADE_SRC_TCP: return UPGRADE_TCP_FILE;
    case UPGRADE_SRC_CONTROL: return UPGRADE_CONTROL_FILE;
    default: return UPGRADE_WEB_FILE;
  }
}

// Drops the session's file; s_recvLock held.
void DropSessionLocked() {
  if (s_session.fd >= 0) close(s_session.fd);
  if (!s_session.path.empty()) unlink(s_session.path.c_str());
  s_session = Session{};
  if (s_state.load() == UPGRADE_RECEIVING) s_state.store(UPGRADE_IDLE);
}

bool WriteAll(int fd, const uint8_t* p, uint32_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<uint32_t>(w);
  }
  return true;
}

uint64_t MsSince(Clock::time_point t, Clock::time_point now) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count());
}

// Bytes a transfer must have sent in `ms` of its rate window.
uint64_t RateDue(uint64_t ms) { return uint64_t{upgrade_limits().u32MinRateBytesPerS} * ms / 1000; }

// Why the transfer in progress must give up the slot now, or nullptr. A finished rate window
// below the minimum rate starts the next one when the rate held.
const char* Expired(Session& s, Clock::time_point now) {
  const UPGRADE_LIMITS_S& l = upgrade_limits();
  if (MsSince(s.last, now) > l.u32IdleMs) return "silent";
  if (MsSince(s.started, now) > l.u32DeadlineMs) return "past its deadline";
  const uint64_t window = MsSince(s.windowStart, now);
  if (window >= l.u32RateWindowMs) {
    if (s.windowBytes < RateDue(window)) return "below the minimum rate";
    s.windowStart = now;
    s.windowBytes = 0;
  }
  return nullptr;
}

// A transfer that a new sender may take the slot from: one that has had its grace time and is
// behind the minimum rate both since its start and in its current window (a sender keeping
// the rate cannot be pushed out by others).
bool Behind(const Session& s, Clock::time_point now) {
  const uint64_t age = MsSince(s.started, now);
  return age >= upgrade_limits().u32RateGraceMs && s.recvLength < RateDue(age) &&
         s.windowBytes < RateDue(MsSince(s.windowStart, now));
}

// Drops the transfer in progress if it has run out of time; s_recvLock held.
void ReapLocked() {
  if (s_state.load() != UPGRADE_RECEIVING || s_session.source < 0) return;
  if (const char* why = Expired(s_session, Clock::now())) {
    MAIN_LOG("[%s]: transfer %s after %u bytes, unfinished image dropped\n", why, s_session.recvLength);
    Refuse(s_session.source, std::string("transfer ") + why + ", unfinished image dropped");
    DropSessionLocked();
  }
}

// Every partition the image names is on this flash, its data lies inside the file, fits its
// partition, and still has its checksum. Nothing is written before this holds for all.
bool PartsWritable(const ImageInfo_S& info, const char* path, uint32_t length) {
  for (int i = 0; i < 10; ++i) {
    const PartInfo_S& p = info.ii_part[i];
    if (p.pi_flag == 0) continue;
    if (std::memchr(p.pi_name, '\0', sizeof p.pi_name) == nullptr) {
      MAIN_LOG("[%s]: Image part %d name err!\n", i);
      return false;
    }
    uint32_t start = 0, size = 0;
    if (FlashGetStartAddrByName(p.pi_name, &start, &size) != 0) {
      MAIN_LOG("[%s]: Image %s no such partition!\n", p.pi_name);
      return false;
    }
    if (uint64_t{p.pi_offset} + p.pi_datasize > length || p.pi_datasize > size) {
      MAIN_LOG("[%s]: %s: buflen %x over mtd size %x\n", p.pi_name, p.pi_datasize, size);
      return false;
    }
    const uint32_t crc = getFileCrc32(0xFFFFFFFFu, p.pi_offset, p.pi_datasize, path);
    MAIN_LOG("[%s]: u32Crc %x pi_crc %x\n", crc, Image_CrcField(p.pi_crc));
    if (crc != Image_CrcField(p.pi_crc)) {
      MAIN_LOG("[%s]: Image %s crc err!\n", p.pi_name);
      return false;
    }
  }
  return true;
}

int32_t UpdateWith(int32_t source, const char* path, uint32_t length, const ImageInfo_S& info) {
  s_state.store(UPGRADE_WRITING);
  auto refuse = [&](const std::string& reason) {
    s_state.store(UPGRADE_IDLE);
    unlink(path);
    return Refuse(source, reason);
  };
  MAIN_LOG("[%s]: g_u32RecvLength=%d\n", static_cast<int>(length));
  if (info.ii_magic != IMAGE_MAGIC) {
    MAIN_LOG("[%s]: Image parm magic err!\n");
    return refuse("Image parm magic err!");
  }
  MAIN_LOG("[%s]: version: %d.%d\n", static_cast<int>((info.ii_version >> 8) & 0xFF), static_cast<int>(info.ii_version & 0xFF));
  MAIN_LOG("[%s]: UpgradeFilepath %s\n", path);
  if (getCrc32(0xFFFFFFFFu, &info, offsetof(ImageInfo_S, ii_crc)) != Image_CrcField(info.ii_crc)) {
    MAIN_LOG("[%s]: Image parm crc err!\n");
    return refuse("Image parm crc err!");
  }
  if (!PartsWritable(info, path, length)) return refuse("a partition does not fit this flash or its checksum is wrong");
  // The signature once more, on the file about to be written: what was checked is what goes
  // to the flash.
  const std::string key = Image_DeviceKey();
  if (!key.empty() && (get_image_size(path) != static_cast<int64_t>(length) ||
                       Image_VerifySignature(path, length, key, nullptr) != 0)) {
    MAIN_LOG("[%s]: Image signature err!\n");
    return refuse("Image signature err!");
  }

  WdtSetTiemout(150);
  MAIN_Save_Update_Status(1);
  FlashResetWriteSizeAll();
  uint32_t total = 0;
  for (int i = 0; i < 10; ++i) {
    const PartInfo_S& p = info.ii_part[i];
    if (p.pi_flag == 0) continue;
    MAIN_LOG("[%s]: cal update part %d %s\n", i, p.pi_name);
    uint32_t size = 0;
    FlashGetStartAddrByName(p.pi_name, nullptr, &size);
    total += size;
    MAIN_LOG("[%s]: s32MtdSize %x,g_u32UpgradeMtdAllsize %x\n", size, total);
  }
  s_total.store(total);
  for (int i = 0; i < 10; ++i) {
    const PartInfo_S& p = info.ii_part[i];
    if (p.pi_flag == 0) continue;
    MAIN_LOG("[%s]: start update part %d %s\n", i, p.pi_name);
    MAIN_LOG("[%s]: flash write offset %x addr %x size %x datasize %x\n", p.pi_offset, p.pi_addr, p.pi_size, p.pi_datasize);
    int32_t ret;
    {
      std::lock_guard<std::mutex> lock(Flash_Lock());
      ret = FlashEraseAndWriteByFile(p.pi_name, p.pi_offset, p.pi_datasize, path, Image_CrcField(p.pi_crc));
    }
    if (ret != 0) {
      // The marker stays: the flash holds a partly written image. The device keeps running
      // and takes a new image; a restart before that comes up in recovery.
      MAIN_LOG("[%s]: Image %s write err!\n", p.pi_name);
      WdtSetTiemout(3);
      return refuse(std::string("flash write of partition ") + p.pi_name + " failed; the device keeps running");
    }
  }
  MAIN_Save_Update_Status(0);
  MAIN_LOG("[%s]: ### update end!\n");
  s_state.store(UPGRADE_RESTARTING);
  unlink(path);
  if (g_upgradeimg_flag.load() != 0) {
    WdtSetTiemout(3);
    g_wdtkeepalive_flag.store(1);
  } else {
    WdtReboot();
  }
  return 0;
}

// The parameter area keeps the device's own serial number and MAC address when an image
// brings a new one: an image carries no identity of its own. The flash lock is held.
void KeepIdentitySlots(std::vector<uint8_t>& area) {
  std::vector<uint8_t> now;
  if (!Param_Read(now)) return;
  for (const size_t offset : {offsetof(ImageInfo_S, ii_sn), offsetof(ImageInfo_S, ii_mac)}) {
    constexpr size_t kSlot = sizeof(ImageInfo_S::ii_sn);
    if (now[offset] != 0x00 && now[offset] != 0xFF) std::memcpy(area.data() + offset, now.data() + offset, kSlot);
  }
}

// An image's data for the parameter area: checked, given the device's identity, and written as
// a new content of both copies (the rest of the area erased). The flash lock is held.
int32_t WriteParamFromFile(const char* name, FILE* fp, uint32_t offset, uint32_t length, uint32_t crc) {
  if (length > IMAGE_PARAM_SIZE) {
    MAIN_LOG("[%s]: %s: buflen %x over mtd size %x\n", name, length, IMAGE_PARAM_SIZE);
    return -1;
  }
  std::vector<uint8_t> area(IMAGE_PARAM_SIZE, 0xFF);
  if (fseeko(fp, offset, SEEK_SET) != 0 || std::fread(area.data(), 1, length, fp) != length) {
    MAIN_LOG("[%s]: File Read Error\n");
    return -1;
  }
  if (getCrc32(0xFFFFFFFFu, area.data(), length) != crc) {
    MAIN_LOG("[%s]: Image %s crc err!\n", name);
    return -1;
  }
  KeepIdentitySlots(area);
  if (Param_Write(area) != 0) return -1;
  // What the flash holds now must be what was meant to be written.
  std::vector<uint8_t> back;
  if (!Param_Read(back) || std::memcmp(back.data(), area.data(), PARAM_TRAILER_AT) != 0) {
    MAIN_LOG("[%s]: %s: verify failed\n", name);
    return -1;
  }
  s_written.fetch_add(IMAGE_PARAM_SIZE);
  return 0;
}

void UpgradeThreadProc() {
  MAIN_SetThreadName("Upgrade");
  const MAIN_LivenessScope live("Upgrade", 5000);
  Image_SetLivenessId(live.Id());
  while (s_threadRun.load() != 0) {
    live.CheckIn();
    Image_ReapIdle();
    const int32_t flag = g_upgradeimg_flag.load();
    if (flag != 0 && flag != 2) {
      const int32_t ret = upgrade_file();
      if (ret != 0) s_webFailed.store(1);  // before the flag, so a poller sees both
      g_upgradeimg_flag.store(ret == 0 ? 2 : 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

void ImageReset() {
  MAIN_LOG("[%s]: ### Start recv update image\n");
  s_session.recvLength = 0;
  s_session.progressMark = 0;
  s_session.lastIndex = -1;
}

int32_t ImageDeinit() {
  // Buffers stay for the life of the process; after a write only new upgrades are refused
  // (the state stays "restarting").
  return 0;
}

int32_t Image_GetState() { return s_state.load(); }

namespace {
thread_local int32_t t_liveId = -1;
}  // namespace

void Image_SetLivenessId(int32_t id) { t_liveId = id; }
void Image_LivenessBeat() { MAIN_Liveness_CheckIn(t_liveId); }

void Image_ClearState() {
  std::lock_guard<std::mutex> lock(s_recvLock);
  s_webFailed.store(0);
  DropSessionLocked();
  s_state.store(UPGRADE_IDLE);
  g_upgradeimg_flag.store(0);
  FlashResetWriteSizeAll();
}

int32_t Image_RecvFrom(int32_t source, int32_t owner, const UpdatePacket_S* pkt) {
  if (pkt == nullptr || pkt->magic != UPDATE_PACKET_MAGIC || (pkt->length > 0 && pkt->data == nullptr)) {
    MAIN_LOG("[%s]: UpdatePacket_S head err!\n");
    return Refuse(source, "damaged packet");
  }
  std::string path;
  uint32_t length = 0;
  {
    std::lock_guard<std::mutex> lock(s_recvLock);
    ReapLocked();
    const int32_t state = s_state.load();
    if (state >= UPGRADE_CHECKING || g_upgradeimg_flag.load() == 1) {
      MAIN_LOG("[%s]: upgrade busy, chunk refused\n");
      return Refuse(source, state == UPGRADE_RESTARTING ? "an image is written; the device restarts"
                                                        : "upgrade busy: another image is being checked or written");
    }
    const bool mine = s_session.source == source && s_session.owner == owner;
    if (pkt->flag == UPDATE_FLAG_FIRST && pkt->index == 0) {
      if (state == UPGRADE_RECEIVING && !mine) {
        if (!Behind(s_session, Clock::now())) {
          MAIN_LOG("[%s]: upgrade busy, chunk refused\n");
          return Refuse(source, "upgrade busy: another sender's transfer is running");
        }
        MAIN_LOG("[%s]: transfer below the minimum rate gives way to a new one\n");
      }
      DropSessionLocked();
      ImageReset();
      MAIN_LOG("[%s]: #");
      s_session.path = platform::BoardPath(FileOf(source));
      s_session.fd = open(s_session.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (s_session.fd < 0) {
        MAIN_LOG("[%s]: fopen %s err!", s_session.path.c_str());
        s_session = Session{};
        return Refuse(source, "the device cannot store the image");
      }
      s_session.source = source;
      s_session.owner = owner;
      s_session.started = s_session.windowStart = Clock::now();
      s_state.store(UPGRADE_RECEIVING);
    } else {
      if (state != UPGRADE_RECEIVING || !mine) {
        MAIN_LOG("[%s]: chunk without a transfer refused\n");
        return Refuse(source, "chunk without a transfer (none started, or it was dropped: silent, too slow or past its deadline)");
      }
      // Control-protocol chunks carry their number: a repeated or skipped one is refused
      // (the last chunk has a fixed number of its own).
      if (source == UPGRADE_SRC_CONTROL && pkt->flag != UPDATE_FLAG_LAST && pkt->index != s_session.lastIndex + 1) {
        MAIN_LOG("[%s]: chunk %d out of sequence (last %d)\n", pkt->index, s_session.lastIndex);
        return Refuse(source, "packet " + std::to_string(pkt->index + 1) + " out of sequence (expected " +
                                  std::to_string(s_session.lastIndex + 2) + ")");
      }
    }
    if (uint64_t{s_session.recvLength} + pkt->length > IMAGE_MAX_SIZE) {
      MAIN_LOG("[%s]: image larger than the flash, transfer dropped\n");
      DropSessionLocked();
      return Refuse(source, "image larger than the flash");
    }
    if (!WriteAll(s_session.fd, pkt->data, pkt->length)) {
      MAIN_LOG("[%s]: write %s err!\n", s_session.path.c_str());
      DropSessionLocked();
      return Refuse(source, "the device cannot store the image");
    }
    s_session.recvLength += pkt->length;
    s_session.windowBytes += pkt->length;
    s_session.lastIndex = pkt->index;
    s_session.last = Clock::now();
    if (s_session.recvLength - s_session.progressMark >= kProgressStep) {
      std::printf("#");
      std::fflush(stdout);
      s_session.progressMark = s_session.recvLength;
    }
    if (pkt->flag != UPDATE_FLAG_LAST) return 0;
    close(s_session.fd);
    s_session.fd = -1;
    path = s_session.path;
    length = s_session.recvLength;
    s_session = Session{};
    s_state.store(UPGRADE_CHECKING);
  }
  MAIN_LOG("[%s]: \n");
  std::string why;
  if (check_upgrade_file(path.c_str(), &why) != 0) {
    MAIN_LOG("[%s]: check_upgrade_file err!\n");
    unlink(path.c_str());
    s_state.store(UPGRADE_IDLE);
    return Refuse(source, why);
  }
  const int32_t ret = UpdateWith(source, path.c_str(), length, Image_GetInfo());
  if (ret != 0) MAIN_LOG("[%s]: Update ImageUpdate err!\n");
  return ret;
}

int32_t ImageRecv(const UpdatePacket_S* pstPacket, void* /*pfnExit*/) {
  return Image_RecvFrom(UPGRADE_SRC_CONTROL, 0, pstPacket);
}

int32_t Image_RecvControlPacket(int32_t s32Count, const uint8_t* data, uint32_t length) {
  if (s32Count < 1 || s32Count > 0x4000) {
    MAIN_LOG("[%s]: chunk %d out of sequence (last %d)\n", s32Count, -1);
    return -1;
  }
  UpdatePacket_S pkt{};
  pkt.magic = UPDATE_PACKET_MAGIC;
  pkt.flag = s32Count == 1 ? UPDATE_FLAG_FIRST : s32Count == 0x4000 ? UPDATE_FLAG_LAST : UPDATE_FLAG_MORE;
  pkt.index = static_cast<uint16_t>(s32Count - 1);
  pkt.length = length;
  pkt.data = data;
  return ImageRecv(&pkt);
}

void Image_SenderGone(int32_t source, int32_t owner) {
  std::lock_guard<std::mutex> lock(s_recvLock);
  if (s_session.source == source && s_session.owner == owner && s_state.load() == UPGRADE_RECEIVING) {
    MAIN_LOG("[%s]: sender left, unfinished image dropped\n");
    DropSessionLocked();
  }
}

void Image_ReapIdle() {
  std::lock_guard<std::mutex> lock(s_recvLock);
  ReapLocked();
}

UPGRADE_LIMITS_S& upgrade_limits() {
  static UPGRADE_LIMITS_S limits;
  return limits;
}

int32_t ImageUpdate(const char* path, uint32_t length) {
  return UpdateWith(UPGRADE_SRC_TCP, path, length, Image_GetInfo());
}

int32_t upgrade_file() {
  return UpdateWith(UPGRADE_SRC_WEB, platform::BoardPath(UPGRADE_WEB_FILE).c_str(), s_webLength, s_webInfo);
}

void FlashResetWriteSizeAll() {
  s_written.store(0);
  s_total.store(0);
}

int32_t FlashGetWriteSizeAll(uint32_t* out) {
  if (out != nullptr) *out = s_written.load();
  return 0;
}

int32_t FlashEraseAndWriteByFile(const char* name, uint32_t offset, uint32_t length, const char* path, uint32_t crc) {
  FILE* fp = std::fopen(path, "rb");
  if (fp == nullptr) {
    MAIN_LOG("[%s]: FlashWriteByFile fopen failed!\n");
    return -1;
  }
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{fp};
  uint32_t start = 0, size = 0;
  if (FlashGetStartAddrByName(name, &start, &size) != 0) return -1;
  uint32_t esize = 0;
  for (int32_t i = 0; const MTD_PART_S* p = Flash_GetPart(i); ++i)
    if (p->u32Start == start) esize = p->u32EraseSize;
  MAIN_LOG("[%s]: mtd name %s, start addr %x, mtdsize %x, buflen %x\n", name, start, size, length);
  MAIN_LOG("[%s]: g_mtd_esize %x\n", esize);
  if (Param_IsCopy(name)) return WriteParamFromFile(name, fp, offset, length, crc);
  if (esize == 0) return -1;
  if (size < length) {
    MAIN_LOG("[%s]: %s: buflen %x over mtd size %x\n", name, length, size);
    return -1;
  }
  std::vector<uint8_t> data, back;
  try {
    data.resize(esize);
    back.resize(esize);
  } catch (const std::bad_alloc&) {
    MAIN_LOG("[%s]: malloc data_file Failed!");
    return -1;
  }
  if (fseeko(fp, offset, SEEK_SET) != 0) return -1;
  // Data blocks: written where they differ, read back, and checksummed as read back.
  uint32_t written = 0;
  uint32_t sum = 0xFFFFFFFFu;
  for (uint32_t at = 0; at < length; at += esize) {
    const uint32_t n = length - at < esize ? length - at : esize;
    const size_t got = std::fread(data.data(), 1, n, fp);
    if (got != n) {
      MAIN_LOG("[%s]: File Read Error\n");
      MAIN_LOG("[%s]: ret %d length %d\n", static_cast<int>(got), static_cast<int>(n));
      perror("read File");
      return -1;
    }
    MAIN_LOG("[%s]: start:%x,length:%x\n", start + at, n);
    sum = getCrc32(sum, data.data(), n);
    if (FlashWrite(start + at, data.data(), n) != 0) return -1;
    // What the flash holds now must be what was meant to be written.
    if (FlashRead(start + at, back.data(), n) != static_cast<int32_t>(n) || std::memcmp(back.data(), data.data(), n) != 0) {
      MAIN_LOG("[%s]: %s: verify failed at %x\n", name, at);
      return -1;
    }
    Image_LivenessBeat();
    written += esize;
    s_written.fetch_add(esize);
  }
  if (sum != crc) {
    MAIN_LOG("[%s]: Image %s crc err!\n", name);
    return -1;
  }
  // The rest of the partition is left erased.
  MAIN_LOG("[%s]: %s: empty space %x\n", name, size - length);
  const std::vector<uint8_t> erased(esize, 0xFF);
  for (uint32_t at = written; at < size; at += esize) {
    if (FlashRead(start + at, back.data(), esize) != static_cast<int32_t>(esize)) return -1;
    if (back != erased && FlashWrite(start + at, erased.data(), esize) != 0) return -1;
    Image_LivenessBeat();
    s_written.fetch_add(esize);
  }
  return 0;
}

int32_t MAIN_Save_Update_Status(int32_t on) {
  const std::string marker = platform::BoardPath(UPGRADE_MARKER);
  if (on != 0) {
    mkdir(marker.c_str(), 0777);
    // The marker must be on the storage before the first block is erased.
    const int dir = open(platform::BoardPath("/root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
  } else {
    rmdir(marker.c_str());
  }
  return 0;
}

int32_t MAIN_Check_Update_Status() {
  struct stat st {};
  if (stat(platform::BoardPath(UPGRADE_MARKER).c_str(), &st) == 0) return -1;
  FILE* p = popen("killall -9 webupdate 2>/dev/null", "r");
  if (p == nullptr) {
    MAIN_LOG("[%s]: killall -9 webupdate error!\n");
    return 0;
  }
  pclose(p);
  return 0;
}

int32_t MAIN_UpgradeThread_start() {
  if (s_threadRun.exchange(1) != 0) return 0;
  try {
    s_thread = std::thread(UpgradeThreadProc);
  } catch (const std::system_error& e) {
    s_threadRun.store(0);
    MAIN_LOG("[%s]: pthread_create err! s32Ret=%#x\n", e.code().value());
    MAIN_LOG("[%s]: UpgradeThread_start failed with %#x!\n", -1);
    return -1;
  }
  return 0;
}

int32_t MAIN_UpgradeThread_Stop() {
  s_threadRun.store(0);
  if (s_thread.joinable()) s_thread.join();
  return 0;
}

int32_t MAIN_Web_handle_upgrade() {
  if (g_upgradeimg_flag.load() != 0) return 0;
  {
    std::lock_guard<std::mutex> lock(s_recvLock);
    if (s_state.load() != UPGRADE_IDLE) {
      MAIN_LOG("[%s]: upgrade busy\n");
      Refuse(UPGRADE_SRC_WEB, "upgrade busy: another image is being received, checked or written");
      return 1;
    }
    s_state.store(UPGRADE_CHECKING);
  }
  g_upgrade_start_flag.store(1);
  s_webFailed.store(0);
  const std::string dir = platform::BoardPath(UPGRADE_WEB_DIR);
  const std::string mine = platform::BoardPath(UPGRADE_WEB_FILE);
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
  } else {
    perror("Open dir error...");
  }
  std::string why = "no image uploaded";
  for (const std::string& n : names) {
    const std::string path = dir + "/" + n;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    MAIN_LOG("[%s]: filepath:%s\n", path.c_str());
    // The image is moved out of the upload directory first, so what is checked is what
    // gets written.
    if (rename(path.c_str(), mine.c_str()) != 0) continue;
    if (check_upgrade_file(mine.c_str(), &why) == 0) {
      s_webInfo = Image_GetInfo();
      s_webLength = Image_GetRecvLength();
      g_upgradeimg_flag.store(1);
      return 0;
    }
    unlink(mine.c_str());
  }
  s_state.store(UPGRADE_IDLE);
  MAIN_LOG("[%s]: firmware error\n");
  Refuse(UPGRADE_SRC_WEB, why);
  return 1;
}

UPGRADE_REFUSAL_S Image_LastRefusal() {
  std::lock_guard<std::mutex> lock(s_refusalLock);
  return s_refusal;
}

bool Image_WebWriteFailed() { return s_webFailed.load() != 0; }

int32_t getUpgareStatus(int32_t* out) {
  const uint32_t total = s_total.load();
  const uint32_t written = s_written.load();
  MAIN_LOG("[%s]: g_u32RecvLength=%d,u32WriteSize=%d\n", static_cast<int>(total), static_cast<int>(written));
  if (out != nullptr) *out = total == 0 ? 0 : static_cast<int32_t>(uint64_t{written} * 100 / total);
  return 0;
}
