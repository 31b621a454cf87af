// Control protocol framing shared by the server (port 8002) and the decoder-control client
// (port 8003): base64 of the JSON text followed by 1 to 4 zero bytes, the request and answer
// heads, addressing, and the interface address lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct cJSON;

constexpr int32_t PROTOCOL_SERVER_PORT = 8002;
constexpr const char* PROTOCOL_GROUP_IP = "239.255.255.250";
// Buffers of the server thread: a datagram is taken up to 2999 bytes; an answer's JSON text
// is at most 2243 bytes so that its encoded form (2992 characters) fits with its terminator.
constexpr std::size_t PROTOCOL_BUF_LEN = 3000;
constexpr std::size_t PROTOCOL_MAX_DATAGRAM = PROTOCOL_BUF_LEN - 1;
constexpr std::size_t PROTOCOL_MAX_ANSWER_TEXT = 2243;
// The client's packet buffers: a request text is at most 1119 bytes.
constexpr std::size_t PROTOCOL_CLIENT_BUF_LEN = 1500;
constexpr std::size_t PROTOCOL_CLIENT_MAX_TEXT = 1119;

// The two accepted starts of a request datagram (formatted and unformatted layout).
constexpr std::string_view PROTOCOL_START_FORMATTED = "ewoJInJlcXVlc3Qi";
constexpr std::string_view PROTOCOL_START_COMPACT = "eyJyZXF1ZXN0Ijp7";

// --- base64 ---------------------------------------------------------------------------------

// Encodes `length` bytes; writes 4 characters per 3 bytes ("=" padded) and no terminator.
// Returns the number of characters written, or -1 when they would not fit `outCap`.
int32_t base64_encode_zelka(char* out, std::size_t outCap, const uint8_t* in, std::size_t length);
// Decodes `length` characters in groups of 4 ("=" in the third or fourth place of the last
// group ends the output; characters outside the alphabet count as zero bits). Returns the
// number of bytes written, or -1 when `length` is not a multiple of 4 or the bytes would not
// fit `outCap`.
int32_t base64_decode_zelka(uint8_t* out, std::size_t outCap, const char* in, std::size_t length);
// Bytes a decode of `length` characters (a multiple of 4) can produce at most.
constexpr std::size_t PROTOCOL_B64_DECODED_MAX(std::size_t length) { return length / 4 * 3; }

// Decodes a base64 parameter text of a request (whole 4-character groups, alphabet characters
// and final padding only) into at most `outCap` bytes. -1 for anything else.
int32_t Protocol_DecodeParam(const char* text, uint8_t* out, std::size_t outCap);

// --- framing --------------------------------------------------------------------------------

// Encodes `text` with 1 to 4 zero bytes into `out` (zero-terminated). Returns the number of
// characters, or -1 when the encoded form and its terminator do not fit `outCap`.
int32_t Protocol_FrameEncode(std::string_view text, char* out, std::size_t outCap);
std::string Protocol_FrameEncode(std::string_view text);
// Decodes a received datagram: the number of characters decoded is its length plus 4, rounded
// down to a multiple of 4 (missing characters read as zero bits). Writes at most `outCap - 1`
// bytes and a terminator; returns the number of bytes decoded, or -1 if they do not fit.
int32_t Protocol_FrameDecode(const char* data, std::size_t length, uint8_t* out, std::size_t outCap);
// True when a datagram begins with one of the two accepted starts.
bool Protocol_StartAccepted(const char* data, std::size_t length);

// --- heads ----------------------------------------------------------------------------------

struct PROTOCOL_DEVICE_S {
  int32_t s32Index;
  char azId[32];
};

struct PROTOCOL_REQUEST_HEAD_S {
  char azCmd[128];
  char azHostId[32];
  int32_t s32DevCount;
  std::vector<PROTOCOL_DEVICE_S> astDevice;
  int32_t s32Seq;
  int32_t s32Ctrl;
  int32_t bHasCtrl;  // "ctrl" present, whatever its value
};

struct PROTOCOL_RESPONSE_HEAD_S {
  char azCmd[128];
  char azStatus[32];
  char azHostId[32];
  char azDeviceId[32];
  int32_t s32Seq;
  int32_t s32Ctrl;
};

// Parses a request text into its head. 0, or -1 after logging the reason.
int32_t request_head_parse(const char* text, PROTOCOL_REQUEST_HEAD_S* head);
// {"request": {"cmd", "hostid", "seq", "device": [{"id"}, ...]}} with the next sequence
// number of the process-wide counter, handed back in *seq. The caller frees the tree.
cJSON* request_head_json(const char* cmd, const char* hostid, const std::vector<std::string>& ids, int32_t* seq);
// The "ack" object of an answer: "cmd", "status", "hostid", "deviceid", "seq", "ctrl".
cJSON* reponse_head_createjson(const PROTOCOL_RESPONSE_HEAD_S* head);
// Fills `head` from the "ack" object of an answer text. 0 or -1.
int32_t reponse_head_parse(PROTOCOL_RESPONSE_HEAD_S* head, const char* text);

// --- addressing -----------------------------------------------------------------------------

// Whether a device-list id addresses the device with this type ("TX"), device id and ID number.
bool Protocol_IdAddresses(std::string_view id, std::string_view devType, std::string_view deviceId, int32_t s32Id);
// Leading decimal digits of a text (0 when there are none); clamps instead of overflowing.
int32_t Protocol_LeadingInt(const char* text);

// --- interface address ----------------------------------------------------------------------

// The interface's IPv4 address as dotted text into `out` (at least 32 bytes). 0 or -1.
int32_t getEthHostIP(const char* ethName, char* out);

// Bounded copy that always terminates.
void Protocol_Copy(char* dst, std::size_t width, std::string_view src);
template <std::size_t N>
inline void Protocol_Copy(char (&dst)[N], std::string_view src) {
  Protocol_Copy(dst, N, src);
}
