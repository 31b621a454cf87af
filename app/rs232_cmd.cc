// RS-232 command language (see rs232_cmd.h).
#include "app/rs232_cmd.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Protocol/protocol_client.h"
#include "Protocol/protocol_main.h"
#include "upgrade/identity.h"
#include "core/log.h"
#include "core/records.h"
#include "hdmi/edid.h"
#include "serial/uart.h"

// Indexed by the resolution number 0 to 19 of the OUTPUT RESOLUTION command; SetDec reads it only
// after checking that range.
const char g_res_str[20][32] = {"Bypass",        "1080P@60Hz",     "1080P@50Hz",    "1080P@30Hz",    "1080P@25Hz",
                                "1080P@24Hz",    "720P@60Hz",      "720P@50Hz",     "576P@50Hz",     "480P@60Hz",
                                "640X480@60Hz",  "800x600@60Hz",   "1024x768@60Hz", "1280x800@60Hz", "1280x1024@60Hz",
                                "1366x768@60Hz", "1440x900@60Hz",  "1600x1200@60Hz", "1680x1050@60Hz", "1920x1200@60Hz"};

namespace {

// Written out line by line for HELP; "\\r" shows the user a literal \r, the CR that ends each
// command.
constexpr const char* kHelp[] = {
    "/*Commands For Encoder And Decoder Control*/\r\n",
    "SET ENC [enc] ID [id]\\r : Set the index ID of the encoder.\r\n",
    "SET ENC [enc] EDID DEFAULT [edid]\\r : Set the encoder default EDID.\r\n",
    "SET ENC [enc] EDID COPY [dec]\\r : Set the encoder EDID copy from decoder.\r\n",
    "SET DEC [dec] SWITCH [enc] ALL\\r : Set the decoder switch all signals.\r\n",
    "              Note: enc=0 mean no source in this case\r\n",
    "SET DEC [dec] ID [id]\\r : Set the index ID of the decoder.\r\n",
    "SET DEC [dec] OUTPUT RESOLUTION [res]\\r : Set the decoder output resolution.\r\n",
    ("SET DEC [dec] PERMISSION [enc]\\r : Set the maximum encoder ID number for the decoder to switch signals through "
     "buttons.\r\n"),
    "GET MAC\\r : Get MAC of the encoder/decoder.\r\n",
    "\tdec=0: All decoder\r\n",
    "\tdec=[1...762]: One decoder\r\n",
    "\tenc=0: All encoder\r\n",
    "\tenc=[1...762]: One encoder\r\n",
    "\tedid=[00: HDMI 1080p@60Hz, Audio 2CH PCM\r\n",
    "\t      01: HDMI 720p@60Hz, Audio 2CH PCM\r\n",
    "\t      02: DVI 1280x1024@60Hz, Audio None\r\n",
    "\t      03: DVI 1920x1080@60Hz, Audio None\r\n",
    "\t      04: DVI 1920x1200@60Hz, Audio None\r\n",
    "\t      05: HDMI 1920x1200p@60Hz, Audio 2CH PCM\r\n",
    "\t      07: User EDID 1\r\n",
    "\t      08: User EDID 2]\r\n",
    "\tres=[0:Bypass 1:1080p@60 2:1080p@50 3:1080p@30 4:1080p@25 5:1080p@24]\r\n",
    "\t    [6:720@p60 7:720p@50 8:576p@50 9:480p@60]\r\n",
    "\t    [10:640x480@60 11:800x600@60 12:1024x768@60 13:1280x800@60]\r\n",
    "\t    [14:1280x1024@60 15:1366x768@60 16:1440x900@60 17:1600x1200@60]\r\n",
    "\t    [18:1680x1050@60 19:1920x1200@60]\r\n",
};

// Refusal of a line longer than a command can be, or of a chunk larger than the line buffer.
constexpr const char* kTooLong = "[ERROR]Command too long\r\n\r\n";
// Size of UART A's command buffer as used here: it is cleared over kBufLen bytes, so pu8CmdBuf
// must hold at least that many.
constexpr uint32_t kBufLen = 2048;
// Longest text without a CR that is kept as a partial line after input has been refused or left
// without an end.
constexpr uint32_t kKeepWithoutCr = 64;

// --- requests to other devices ------------------------------------------------------------------

PROTOCOL_CLIENT_S* Client() { return MAIN_Protocolclient_Get(); }

// Sends the switch as four requests (video, serial, IR, USB); all four are sent even when one
// fails, and the ORed result is nonzero if any failed. Without a client it returns -1.
int32_t ClientSwitch(int32_t dec, int32_t enc) {
  PROTOCOL_CLIENT_S* c = Client();
  if (c == nullptr) return -1;
  int32_t r = Protocol_client_matrix_setDecodeId_v3(c, dec, enc);
  r |= Protocol_client_serial_matrix_setDecodeId_v2(c, dec, enc);
  r |= Protocol_client_ir_matrix_setDecodeId_v2(c, dec, enc);
  r |= Protocol_client_usb_matrix_setDecodeId_v2(c, dec, enc);
  return r;
}
// Like each wrapper below, returns -1 when no decoder-control client exists yet.
int32_t ClientSetRxId(int32_t a, int32_t b) { return Client() ? Protocol_client_setRxId(Client(), a, b) : -1; }
int32_t ClientSetRxScale(int32_t a, int32_t b) { return Client() ? Protocol_client_setRxScale(Client(), a, b) : -1; }
int32_t ClientSetRxPermission(int32_t a, int32_t b) {
  return Client() ? Protocol_client_setRxPermission(Client(), a, b) : -1;
}
int32_t ClientSetTxId(int32_t a, int32_t b) { return Client() ? Protocol_client_setTxId(Client(), a, b) : -1; }
int32_t ClientSetEdid(int32_t a, int32_t b) {
  return Client() ? Protocol_client_setEncodeEdidIndex(Client(), a, b) : -1;
}
int32_t ClientCopyEdid(int32_t a, int32_t b) { return Client() ? Protocol_client_copyEdid(Client(), a, b) : -1; }

constexpr RS232_REMOTE_OPS_S kClientOps{ClientSwitch,  ClientSetRxId, ClientSetRxScale, ClientSetRxPermission,
                                        ClientSetTxId, ClientSetEdid, ClientCopyEdid};
// Never null: RS232_SetRemoteOps maps null back to kClientOps, so Ops() can dereference without a
// check.
std::atomic<const RS232_REMOTE_OPS_S*> g_ops{&kClientOps};
// Null means replies go to the UART through Main_block_write.
std::atomic<RS232_WRITER_PFN> g_writer{nullptr};

const RS232_REMOTE_OPS_S& Ops() { return *g_ops.load(); }

// The writer gets the text and its length without the terminator; fd is passed only on the UART
// path.
void Write(int32_t fd, const char* text) {
  if (RS232_WRITER_PFN w = g_writer.load()) {
    w(text, std::strlen(text));
    return;
  }
  Main_block_write(fd, text);
}

// --- tokens ---------------------------------------------------------------------------------------

bool IsBlank(char c) {
  // Control characters, space, DEL and every byte above 126 count as blanks, so the trailing CR of
  // a line is skipped like a space.
  const unsigned char u = static_cast<unsigned char>(c);
  return u <= 32 || u > 126;
}

const char* BlankStrip(const char* p) {
  while (*p != '\0' && IsBlank(*p)) ++p;
  return p;
}

// Case-insensitive prefix match of the keyword after blanks; advances past it.
bool parse_parameters(const char** cursor, const char* keyword) {
  // Only a prefix is required, with no word boundary: "HELPME" matches HELP, and "SET DEC5" yields
  // DEC followed by 5.
  const char* p = BlankStrip(*cursor);
  const std::size_t n = std::strlen(keyword);
  if (strncasecmp(p, keyword, n) != 0) return false;
  *cursor = p + n;
  return true;
}

// A decimal number after blanks. Values beyond the device ranges are kept as a large number
// (never an overflow), so the range checks refuse them.
bool parse_num(const char** cursor, int32_t* out) {
  // A value must start with a digit after the blanks; a sign or letter fails and the cursor stays
  // where it was.
  const char* p = BlankStrip(*cursor);
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  int64_t v = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    // Digits stop counting once the value reaches 1000000 but are still consumed: "12345678" gives
    // 1234567, which stays well inside int32 and fails every range check.
    if (v < 1000000) v = v * 10 + (*p - '0');
    ++p;
  }
  *out = static_cast<int32_t>(v);
  *cursor = p;
  return true;
}

// The 17 characters of a MAC text after blanks; only blanks may follow on the line.
bool parse_mac(const char** cursor, char* mac) {
  const char* p = BlankStrip(*cursor);
  // strnlen is capped at 18, so only whether at least 17 characters remain is checked, however
  // long the line is.
  const std::size_t avail = strnlen(p, 18);
  if (avail < 17) return false;
  std::memcpy(mac, p, 17);
  mac[17] = '\0';
  // After the 17 characters only blanks, the CR included, may follow; "02:00:00:00:00:01 X" is
  // refused.
  if (*BlankStrip(p + 17) != '\0') return false;
  if (!is_valid_mac_addr(mac)) return false;
  *cursor = p + 17;
  return true;
}

// The rest of the line after blanks, 3 to 30 printable characters before the CR.
bool parse_model(const char** cursor, char* model) {
  const char* p = BlankStrip(*cursor);
  // n counts the CR, so the allowed 4 to 31 bytes mean 3 to 30 model characters, which with the
  // terminator fit the caller's 32-byte buffer.
  const std::size_t n = std::strlen(p);  // the CR included
  if (n < 4 || n > 31 || p[n - 1] != '\r') return false;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    // Spaces inside the model are allowed; control characters, bytes above 126 and double quotes
    // are refused.
    if (c < 32 || c > 126 || c == '"') return false;
  }
  std::memcpy(model, p, n - 1);
  model[n - 1] = '\0';
  return true;
}

// Both bounds are inclusive.
bool InRange(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }
// Read through MAIN_Word because other threads change the ID.
int32_t OwnId() { return MAIN_Word(g_stConfigAttr.stManual.s32ID).load(); }

// --- actions (each re-checks its ranges) ------------------------------------------------------------

void ActSwitch(int32_t dec, int32_t enc) {
  // Logged before the range check, so refused values appear in the log too.
  MAIN_LOG("[%s]: Out_ID=%d,Input_ID=%d\n", dec, enc);
  // Encoder 0 is accepted and means no source.
  if (!InRange(dec, 1, RS232_ID_MAX) || !InRange(enc, 0, RS232_ID_MAX)) return;
  if (Ops().pfnSwitch(dec, enc) != 0) MAIN_LOG("[%s]: matrix switch of decoder %d failed\n", dec);
}

void ActRxId(int32_t dec, int32_t id) {
  MAIN_LOG("[%s]: s32Old_Out_ID=%d,s32New_OUT_ID=%d\n", dec, id);
  if (!InRange(dec, 1, RS232_ID_MAX) || !InRange(id, 1, RS232_ID_MAX)) return;
  if (Ops().pfnSetRxId(dec, id) != 0) MAIN_LOG("[%s]: Protocol_client_setId fail\n");
}

void ActRxScale(int32_t dec, int32_t res) {
  if (!InRange(dec, 1, RS232_ID_MAX) || !InRange(res, 0, 19)) return;
  if (Ops().pfnSetRxScale(dec, res) != 0) MAIN_LOG("[%s]: Protocol_client_setRxScale fail\n");
}

void ActRxPermission(int32_t dec, int32_t enc) {
  if (!InRange(dec, 1, RS232_ID_MAX) || !InRange(enc, 0, RS232_ID_MAX)) return;
  if (Ops().pfnSetRxPermission(dec, enc) != 0) MAIN_LOG("[%s]: Protocol_client_setRxPermission fail\n");
}

void ActTxId(int32_t enc, int32_t id) {
  MAIN_LOG("[%s]: s32Old_IN_ID=%d,s32New_IN_ID=%d\n", enc, id);
  if (!InRange(enc, 1, RS232_ID_MAX) || !InRange(id, 1, RS232_ID_MAX)) return;
  // A request aimed at this device's own ID is applied locally through the server handler instead
  // of being sent over the network.
  if (enc == OwnId()) {
    Main_Protocolserver_onsetId(nullptr, id);
  } else if (Ops().pfnSetTxId(enc, id) != 0) {
    MAIN_LOG("[%s]: Protocol_client_setId fail\n");
  }
}

void ActEdid(int32_t enc, int32_t edid) {
  MAIN_LOG("[%s]: s32IN_ID=%d,s32Edid_index=%d\n", enc, edid);
  if (!InRange(enc, 1, RS232_ID_MAX) || !InRange(edid, 0, 8)) return;
  if (enc == OwnId()) {
    // Stored and saved when it changed, presented to the source in any case.
    Main_Protocolserver_onsetTxEdidIndex(nullptr, edid);
  } else if (Ops().pfnSetEncodeEdidIndex(enc, edid) != 0) {
    MAIN_LOG("[%s]: Protocol_client_setEncodeEdidIndex fail\n");
  }
}

void ActCopyEdid(int32_t enc, int32_t dec) {
  MAIN_LOG("[%s]: s32IN_ID=%d,s32Out_ID=%d\n", enc, dec);
  if (!InRange(enc, 1, RS232_ID_MAX) || !InRange(dec, 1, RS232_ID_MAX)) return;
  if (enc == OwnId()) {
    Main_Protocolserver_oncopyEdid(nullptr, dec);
  } else if (Ops().pfnCopyEdid(enc, dec) != 0) {
    MAIN_LOG("[%s]: Protocol_client_copyEdid fail\n");
  }
}

// --- commands ---------------------------------------------------------------------------------------

void Reply(char* reply, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Output is truncated to RS232_REPLY_LEN, so the caller's reply buffer must be at least that long.
void Reply(char* reply, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(reply, RS232_REPLY_LEN, format, ap);
  va_end(ap);
}

// A missing number or an unknown word after the decoder leaves the reply empty, so the command
// gets no answer; the words are tried in the order SWITCH, ID, OUTPUT, PERMISSION.
void SetDec(const char* p, char* reply) {
  int32_t dec = 0;
  if (!parse_num(&p, &dec)) return;
  if (!InRange(dec, 1, RS232_ID_MAX)) {
    Reply(reply, "[ERROR]DEC range 1~%d.\r\n\r\n", RS232_ID_MAX);
    return;
  }
  int32_t v = 0;
  if (parse_parameters(&p, "SWITCH")) {
    // The encoder number must be followed by ALL, otherwise nothing is done or answered.
    if (!parse_num(&p, &v) || !parse_parameters(&p, "ALL")) return;
    if (!InRange(v, 0, RS232_ID_MAX)) {
      Reply(reply, "[ERROR]ID range 0~%d.\r\n\r\n", RS232_ID_MAX);
      return;
    }
    ActSwitch(dec, v);
    if (v == 0) {
      Reply(reply, "[SUCCESS]Set decoder %03d no source.\r\n\r\n", dec);
    } else {
      Reply(reply, "[SUCCESS]Set decoder %03d from encoder %03d.\r\n\r\n", dec, v);
    }
  } else if (parse_parameters(&p, "ID")) {
    if (!parse_num(&p, &v)) return;
    if (!InRange(v, 1, RS232_ID_MAX)) {
      Reply(reply, "[ERROR]ID range 1~%d.\r\n\r\n", RS232_ID_MAX);
      return;
    }
    ActRxId(dec, v);
    Reply(reply, "[SUCCESS]Set decoder %03d ID to %03d.\r\n\r\n", dec, v);
  } else if (parse_parameters(&p, "OUTPUT")) {
    if (!parse_parameters(&p, "RESOLUTION") || !parse_num(&p, &v)) return;
    // Same bounds as the g_res_str index read in the reply below.
    if (!InRange(v, 0, 19)) {
      Reply(reply, "[ERROR]DEC parameter out of range. Type \"HELP\" for more information.\r\n\r\n");
      return;
    }
    ActRxScale(dec, v);
    Reply(reply, "[SUCCESS]Set decoder %03d resolution to %s.\r\n\r\n", dec, g_res_str[v]);
  } else if (parse_parameters(&p, "PERMISSION")) {
    if (!parse_num(&p, &v)) return;
    if (!InRange(v, 0, RS232_ID_MAX)) {
      Reply(reply, "[ERROR]ID range 0~%d.\r\n\r\n", RS232_ID_MAX);
      return;
    }
    ActRxPermission(dec, v);
    if (v == 0) {
      Reply(reply, "[SUCCESS]Set decoder %03d permission to all encoder.\r\n\r\n", dec);
    } else if (v == 1) {
      Reply(reply, "[SUCCESS]Set decoder %03d permission to encoder 001.\r\n\r\n", dec);
    } else {
      Reply(reply, "[SUCCESS]Set decoder %03d permission to encoder 001~%03d.\r\n\r\n", dec, v);
    }
  }
}

void SetEnc(const char* p, char* reply) {
  int32_t enc = 0;
  if (!parse_num(&p, &enc)) return;
  if (!InRange(enc, 1, RS232_ID_MAX)) {
    Reply(reply, "[ERROR]ENC range 1~%d.\r\n\r\n", RS232_ID_MAX);
    return;
  }
  int32_t v = 0;
  if (parse_parameters(&p, "ID")) {
    if (!parse_num(&p, &v)) return;
    if (!InRange(v, 1, RS232_ID_MAX)) {
      Reply(reply, "[ERROR]ID range 1~%d.\r\n\r\n", RS232_ID_MAX);
      return;
    }
    ActTxId(enc, v);
    Reply(reply, "[SUCCESS]Set encoder %03d ID to %03d.\r\n\r\n", enc, v);
  } else if (parse_parameters(&p, "EDID")) {
    if (parse_parameters(&p, "DEFAULT")) {
      if (!parse_num(&p, &v)) return;
      // Index 6 is refused here, matching the gap in the help list; g_edid_str[v] is read only
      // after this check.
      if (!InRange(v, 0, 8) || v == 6) {
        Reply(reply, "[ERROR]EDID parameter out of range. Type \"HELP\" for more information.\r\n\r\n");
        return;
      }
      ActEdid(enc, v);
      Reply(reply, "[SUCCESS]Set encoder %03d edid to %s.\r\n\r\n", enc, g_edid_str[v]);
    } else if (parse_parameters(&p, "COPY")) {
      if (!parse_num(&p, &v)) return;
      if (!InRange(v, 1, RS232_ID_MAX)) {
        Reply(reply, "[ERROR]Copy decoder range 1~%d.\r\n\r\n", RS232_ID_MAX);
        return;
      }
      ActCopyEdid(enc, v);
      // The reply names the decoder first, the reverse of the command's order.
      Reply(reply, "[SUCCESS]Copy decoder %03d edid to encoder %03d.\r\n\r\n", v, enc);
    }
  }
}

// Lower-cases the text in place before storing it, so the reply that prints mac afterwards shows
// the lower-case form.
void StoreMac(char* mac) {
  for (char* c = mac; *c != '\0'; ++c) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  setMac(mac);
}

}  // namespace

// Passing null restores the decoder-control client table.
void RS232_SetRemoteOps(const RS232_REMOTE_OPS_S* ops) { g_ops.store(ops != nullptr ? ops : &kClientOps); }
void RS232_SetWriter(RS232_WRITER_PFN fn) { g_writer.store(fn); }

// The separator is taken from the third character and every later one must match it, so
// "02:00-00:00:00:01" fails; example: "02:00:00:00:00:01" passes.
int32_t is_valid_mac_addr(const char* text) {
  bool ok = std::strlen(text) == 17;
  const char sep = ok ? text[2] : 0;
  ok = ok && (sep == ':' || sep == '-');
  unsigned octet[6] = {};
  for (int i = 0; ok && i < 6; ++i) {
    const char* o = text + 3 * i;
    ok = std::isxdigit(static_cast<unsigned char>(o[0])) && std::isxdigit(static_cast<unsigned char>(o[1])) &&
         (i == 5 || o[2] == sep);
    // Parsed only after both characters passed the hex check, so sscanf always sees two hex
    // digits.
    if (ok) std::sscanf(o, "%2x", &octet[i]);
  }
  // A device address: not a group address (lowest bit of the first octet), not all zeros.
  ok = ok && (octet[0] & 1U) == 0 && (octet[0] | octet[1] | octet[2] | octet[3] | octet[4] | octet[5]) != 0;
  // Example: an address starting with "01" has the group bit set and is refused, as is
  // "00:00:00:00:00:00".
  if (ok) {
    MAIN_LOG("[%s]: \n\t [%s] is a valid MAC address.\n", text);
    return 1;
  }
  MAIN_LOG("[%s]: \t [%s] is not a valid MAC address.\n", text);
  return 0;
}

// The descriptor is ignored: text goes to UART 2 with the timed write; empty text writes nothing.
void Main_block_write(int32_t, const char* text) {
  const std::size_t len = std::strlen(text);
  if (len == 0) return;
  Uart_WriteTimed(2, text, len, 10);
}

// Always returns 0; an empty reply means nothing is sent back. HELP writes directly and leaves the
// reply empty, and an unknown command gets no answer.
int32_t Main_Proc_UartCmd(const char* line, char* reply, int32_t fd) {
  reply[0] = '\0';
  const char* p = line;
  if (parse_parameters(&p, "HELP")) {
    for (const char* h : kHelp) Write(fd, h);
    return 0;
  }
  char mac[18];
  // Outside SET only GET MAC and the !MAC GET and !MAC SET forms are understood; !MAC uses its own
  // reply texts.
  if (!parse_parameters(&p, "SET")) {
    if (parse_parameters(&p, "GET")) {
      if (!parse_parameters(&p, "MAC")) return 0;
      getMac(mac);
      Reply(reply, "[SUCCESS]MAC is %s.\r\n\r\n", mac);
    } else if (parse_parameters(&p, "!MAC")) {
      if (parse_parameters(&p, "GET")) {
        getMac(mac);
        Reply(reply, "[SUCCESS]MAC is %s.\r\n\r\n", mac);
      } else if (parse_parameters(&p, "SET")) {
        if (!parse_mac(&p, mac)) {
          Reply(reply, "Set MAC FORMAT ERROR\r\n\r\n");
          return 0;
        }
        StoreMac(mac);
        Reply(reply, "Set MAC %s\r\n\r\n", mac);
      }
    }
    return 0;
  }
  if (parse_parameters(&p, "DEC")) {
    SetDec(p, reply);
  } else if (parse_parameters(&p, "ENC")) {
    SetEnc(p, reply);
  } else if (parse_parameters(&p, "MAC")) {
    if (!parse_mac(&p, mac)) {
      Reply(reply, "[ERROR]MAC format error\r\n\r\n");
      return 0;
    }
    StoreMac(mac);
    Reply(reply, "[SUCCESS]Set MAC %s\r\n\r\n", mac);
  } else if (parse_parameters(&p, "MODEL")) {
    char model[32];
    if (!parse_model(&p, model) || Main_Protocolserver_onsetModel(nullptr, model) != 0) {
      Reply(reply, "[ERROR]MODEL error\r\n\r\n");
      return 0;
    }
    Reply(reply, "[SUCCESS]Set MODEL %s\r\n\r\n", model);
  }
  return 0;
}

int32_t MAIN_Uart_Cb(const uint8_t* data, uint32_t len, int32_t fd) { return MAIN_PARSE_RS232(data, len, fd); }

// Collects bytes from UART A across calls in its command buffer, cuts the text at each CR, runs
// each line as a command and keeps an unfinished tail for the next call.
int32_t MAIN_PARSE_RS232(const uint8_t* data, uint32_t len, int32_t fd) {
  MAIN_UART_S& u = g_stMainServerAttr.stHalAttr.stUartA;
  uint8_t* buf = u.pu8CmdBuf;
  // Returns -1 before touching the buffer when it has not been allocated or no data was passed.
  if (buf == nullptr || data == nullptr) return -1;
  uint32_t& held = u.u32CmdLen;
  // The flag lives in the UART record, so it survives between calls.
  uint32_t& skipToCr = u.u32Reserved;  // set after a refusal: the rest up to the next CR is junk
  // A held length that no longer fits the buffer is reset instead of being trusted.
  if (held >= kBufLen) held = 0;

  // Zero bytes are dropped: they could hide a CR from the text search below.
  uint32_t n = 0;
  // n counts only the nonzero bytes, which are all that get stored.
  for (uint32_t i = 0; i < len; ++i) n += data[i] != 0 ? 1 : 0;

  // The buffer keeps room for its terminator.
  if (n > kBufLen - 1) {
    MAIN_LOG("[%s]: buffer overflow!\n");
    MAIN_LOG("[%s]: buffer overflow,again!\n");
    // A chunk that cannot fit even into an empty buffer is refused whole, together with anything
    // held.
    std::memset(buf, 0, kBufLen);
    held = 0;
    // Resynchronise at the next CR after this chunk's last one.
    const uint8_t* lastCr = static_cast<const uint8_t*>(memrchr(data, '\r', len));
    // With no CR in the chunk, the refused text goes on into later input, so everything up to the
    // next CR is skipped.
    skipToCr = lastCr == nullptr ? 1 : 0;
    if (lastCr != nullptr && lastCr + 1 < data + len) {
      // The bytes after the last CR may start the next command; they are kept as a new
      // partial line when short enough.
      const uint32_t tail = static_cast<uint32_t>(data + len - (lastCr + 1));
      // Example: 10 bytes after the last CR are kept as a new partial line; 100 bytes are dropped
      // and skipping continues to the next CR.
      if (tail <= kKeepWithoutCr) {
        for (const uint8_t* q = lastCr + 1; q < data + len; ++q)
          if (*q != 0) buf[held++] = *q;
      } else {
        skipToCr = 1;
      }
    }
    Write(fd, kTooLong);
    return -1;
  }
  // The chunk fits alone but not with what is held: the held bytes are dropped. Example: 2000 held
  // plus 100 new exceeds 2047.
  if (held + n > kBufLen - 1) {
    MAIN_LOG("[%s]: buffer overflow!\n");
    std::memset(buf, 0, kBufLen);
    held = 0;
  }
  for (uint32_t i = 0; i < len; ++i)
    if (data[i] != 0) buf[held++] = data[i];
  // Room for this terminator is guaranteed by the checks above.
  buf[held] = 0;

  uint32_t pos = 0;
  bool handled = false;
  char line[RS232_LINE_MAX + 1];
  char reply[RS232_REPLY_LEN];
  // Only remainders longer than 4 bytes are searched for a CR; a shorter one stays in the buffer
  // until more bytes arrive.
  while (held - pos > 4) {
    const uint8_t* cr = static_cast<const uint8_t*>(std::memchr(buf + pos, '\r', held - pos));
    if (cr == nullptr) break;
    // The length includes the CR.
    const uint32_t lineLen = static_cast<uint32_t>(cr - (buf + pos)) + 1;
    if (skipToCr != 0) {
      // The first complete line after a refusal is the end of the refused text and is dropped
      // without a reply.
      skipToCr = 0;  // the end of refused input
    } else if (lineLen > RS232_LINE_MAX) {
      MAIN_LOG("[%s]: command line of %u bytes refused\n", lineLen);
      Write(fd, kTooLong);
    } else {
      // line has RS232_LINE_MAX + 1 bytes, enough for the longest accepted line and its
      // terminator.
      std::memcpy(line, buf + pos, lineLen);
      line[lineLen] = '\0';
      Main_Proc_UartCmd(line, reply, fd);
      if (reply[0] != '\0') Write(fd, reply);
    }
    handled = true;
    pos += lineLen;
  }

  uint32_t rest = held - pos;
  const bool restHasCr = std::memchr(buf + pos, '\r', rest) != nullptr;
  // Example: 100 bytes without a CR are dropped when no line was handled in this call; the same
  // bytes are kept if a line before them was handled.
  if (rest > 4 && !restHasCr && !handled && rest > kKeepWithoutCr) rest = 0;  // text without an end
  if (skipToCr != 0 && !restHasCr) rest = 0;  // still inside refused input
  // Moves the kept remainder to the front and clears the rest, so the buffer is always
  // zero-terminated after it.
  std::memmove(buf, buf + held - rest, rest);
  std::memset(buf + rest, 0, kBufLen - rest);
  held = rest;
  return 0;
}
