// avctl as a controller of encoders and decoders on the control protocol.
#include "ctl_cmd.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <cjson/cJSON.h>

#include "Protocol/protocol_frame.h"
#include "core/records.h"
#include "ctl_link.h"
#include "media/stream_limits.h"
#include "edid_cmd.h"
#include "fleet.h"
#include "iface_choice.h"

namespace avctl {

namespace {

// Gives a parsed or created cJSON tree to a unique_ptr, so every early return frees it with
// cJSON_Delete.
struct JsonDeleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Options shared by the controller commands; the remaining words are positional.
struct Common {
  // Interface, group and timeout handed to each ControllerLink. SendCommand sets its own timeout
  // before parsing, so a --timeout given on the command line still overrides it.
  LinkOptions link;
  // Set by --json: print compact JSON, one line per answer, instead of "key: value" text.
  bool json = false;
  // Every argument that is not a known option, in the order given. Options may appear anywhere
  // among them.
  std::vector<std::string> words;
};

// Splits args into options and positional words. The value lambda always takes the next argument,
// so "--iface --json" uses "--json" as the interface. It returns false with error set when a value
// is missing or bad. It returns false with error left empty for --help, which is how callers know
// to print only the usage.
bool ParseCommon(const std::vector<std::string>& args, Common& c, std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    if (a == "--json") {
      c.json = true;
    } else if (a == "--all") {
      // set's "every encoder": not a positional word
    } else if (a == "--iface") {
      if (!value(c.link.iface)) return false;
    } else if (a == "--timeout") {
      std::string t;
      if (!value(t)) return false;
      char* end = nullptr;
      // strtod plus the end check rejects empty and partly numeric text: "1.5" passes, "1.5s"
      // fails on the 's', and "0" fails the lower bound.
      c.link.timeout = std::strtod(t.c_str(), &end);
      if (end == t.c_str() || *end != '\0' || c.link.timeout <= 0 || c.link.timeout > 600) {
        error = "bad --timeout " + t;
        return false;
      }
    } else if (a == "--group") {
      if (!value(c.link.group)) return false;
    } else if (a == "--help" || a == "-h") {
      return false;  // the caller prints its usage
    } else {
      c.words.push_back(a);
    }
  }
  return true;
}

// Accepts 1 to 9 ASCII digits only, so later std::atoi/atoll calls stay within int range: the
// largest, "999999999", fits in 32 bits. Signs and spaces are rejected, so "-1" fails here; that
// is why the ID and EDID index checks below need only an upper bound.
bool IsNumber(const std::string& s) {
  if (s.empty() || s.size() > 9) return false;
  for (char ch : s) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

// cJSON_PrintUnformatted returns allocated text that must be released with cJSON_free. A null
// result becomes an empty string.
std::string Compact(const cJSON* j) {
  char* t = cJSON_PrintUnformatted(j);
  std::string s = t != nullptr ? t : "";
  cJSON_free(t);
  return s;
}

// Strings come back without quotes. Numbers are printed from valueint, so 30 prints as "30".
// Booleans, null, objects and arrays go through Compact as JSON text.
std::string ScalarText(const cJSON* m) {
  if (cJSON_IsString(m)) return m->valuestring;
  if (cJSON_IsNumber(m)) return std::to_string(m->valueint);
  return Compact(m);
}

// "key: value" lines of an answer's result members.
void PrintHuman(const cJSON* answer, std::ostream& out) {
  // Walks the answer's top-level members and skips the "ack" envelope. Objects are flattened one
  // level without their own name: {"txparams":{"fps":30}} prints "fps: 30". Arrays print each
  // element's fields as name[index].field, e.g. "list[1].mode: 2". Scalars print as "name: value".
  for (const cJSON* m = answer->child; m != nullptr; m = m->next) {
    if (m->string != nullptr && std::strcmp(m->string, "ack") == 0) continue;
    if (cJSON_IsObject(m)) {
      for (const cJSON* f = m->child; f != nullptr; f = f->next) out << f->string << ": " << ScalarText(f) << "\n";
    } else if (cJSON_IsArray(m)) {
      int i = 0;
      for (const cJSON* e = m->child; e != nullptr; e = e->next, ++i) {
        for (const cJSON* f = e->child; f != nullptr; f = f->next) {
          out << m->string << "[" << i << "]." << f->string << ": " << ScalarText(f) << "\n";
        }
      }
    } else {
      out << m->string << ": " << ScalarText(m) << "\n";
    }
  }
}

// Reads a string member of the answer's "ack" object, such as deviceid or status. A missing ack, a
// missing member or a non-string gives "", so callers can stream the result without a null check.
const char* AckText(const cJSON* answer, const char* member) {
  const cJSON* ack = cJSON_GetObjectItemCaseSensitive(answer, "ack");
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(ack, member);
  return cJSON_IsString(m) ? m->valuestring : "";
}

// Sends one request and collects its answers. Returns false after printing the reason.
bool Exchange(const Common& c, const std::string& cmd, const std::string& device, const cJSON* params, bool groupAnswers,
              bool first, std::vector<Json>& answers, std::ostream& err) {
  // Each exchange opens a link of its own, so no state carries over between requests. groupAnswers
  // goes to Open, and first goes to Collect.
  ControllerLink link;
  std::string error;
  if (!link.Open(c.link, groupAnswers, error)) {
    err << "avctl: " << error << "\n";
    return false;
  }
  // A negative sequence number means the send failed and error holds the reason. The sequence is
  // what Collect uses to pick this request's answers.
  const int32_t seq = link.Send(cmd, device, params, error);
  if (seq < 0) {
    err << "avctl: " << error << "\n";
    return false;
  }
  // Answer texts that do not parse as JSON are dropped without a message. So answers can be empty
  // even after traffic, and callers treat empty as "no answer".
  for (const std::string& text : link.Collect(seq, first)) {
    Json j(cJSON_Parse(text.c_str()));
    if (j) answers.push_back(std::move(j));
  }
  return true;
}

// Sends a request that the device carries out without answering.
bool SendOnly(const Common& c, const std::string& cmd, const std::string& device, const cJSON* params,
              std::ostream& err) {
  // Like Exchange but never collects, for commands whose changes the device does not answer.
  // Success only means the request went out; read-backs confirm the effect.
  ControllerLink link;
  std::string error;
  if (!link.Open(c.link, false, error) || link.Send(cmd, device, params, error) < 0) {
    err << "avctl: " << error << "\n";
    return false;
  }
  return true;
}

// With --json each answer is one compact line. Otherwise a "== deviceid ==" header is printed only
// when several devices answered, so a one-device read stays plain key: value lines.
void PrintAnswers(const Common& c, const std::vector<Json>& answers, std::ostream& out) {
  for (const Json& a : answers) {
    if (c.json) {
      out << Compact(a.get()) << "\n";
      continue;
    }
    if (answers.size() > 1) out << "== " << AckText(a.get(), "deviceid") << " ==\n";
    PrintHuman(a.get(), out);
  }
}

// DEVICE is a device id, an ID number or "All"; group answers are only asked for "All".
bool SingleDevice(const std::string& device) { return device != "All" && device.rfind("All_", 0) != 0; }

// Maps get's WHAT word to a protocol command. Some words share a command: device and alias, main
// and tx. The map is a function-local static, built once on first use.
const std::map<std::string, std::string>& GetWords() {
  static const std::map<std::string, std::string> kWords = {
      {"device", "config get device"},      {"alias", "config get device"},
      {"id", "config get id"},              {"main", "config get tx params"},
      {"tx", "config get tx params"},       {"sub", "config get tx sub params"},
      {"net", "config get net params"},     {"serial", "serial get params"},
      {"edid", "config get tx indexedid"},  {"stream", "stream get"},
      {"ip", "ip get"},                     {"voltage", "config get ir voltage"},
      {"display", "config get display mode"}, {"pwrled", "config get pwrled mode"},
      {"hdcp", "config get hdcp mode"},     {"streamdbg", "config get stream dbg"},
      {"serialmatrix", "serial matrix get"}, {"irmatrix", "ir matrix get"},
  };
  return kWords;
}

// Exit status 2 marks a usage error, distinct from the 1 returned when an exchange or check fails.
int Usage(std::ostream& err, const char* text) {
  err << "usage: " << text << "\n";
  return 2;
}

// The stream settings `set main|sub` takes with the device's limits (media/stream_limits.h).
std::string StreamKeysHelp(bool sub) {
  // Both prefixes are 18 characters wide, the same as the indent of the continuation lines below,
  // so the value lists line up.
  std::string line = sub ? "  sub KEY=VALUE:  " : "  main KEY=VALUE: ";
  for (MEDIA_ENC_FIELD_E f : {MEDIA_FIELD_BITRATE, MEDIA_FIELD_FPS, MEDIA_FIELD_WIDTH, MEDIA_FIELD_HEIGHT,
                              MEDIA_FIELD_AUDIOBITRATE}) {
    int64_t lo = 0, hi = 0;
    // A field with no range for this stream is left out of the help line.
    if (!MEDIA_EncFieldRange(sub, f, &lo, &hi)) continue;
    // Each entry ends in a space: bitrate carries a unit note and width/height carry "(even)",
    // e.g. "bitrate=LO-HI (kbit/s) ".
    line += std::string(MEDIA_EncFieldName(f)) + "=" + std::to_string(lo) + "-" + std::to_string(hi) +
            (f == MEDIA_FIELD_BITRATE ? " (kbit/s) " : f == MEDIA_FIELD_WIDTH || f == MEDIA_FIELD_HEIGHT ? " (even) " : " ");
  }
  // Removes the trailing space left by the last entry.
  line.pop_back();
  line += "\n                  enctype=H264|H265 ratecontrol=CBR|VBR audiofreq=32000|44100|48000 audioenable=0|1";
  // audioinput, audiocodec and encres are offered for the main stream only, matching the kMain key
  // list of SetRequestFrom.
  if (!sub) line += "\n                  audioinput=1|2 audiocodec=AAC|PCM encres=";
  return line + "\n";
}

// Reads the current stream settings of one device: the "txparams" object.
Json ReadTxParams(const Common& c, const std::string& device, bool sub, std::ostream& err) {
  std::vector<Json> answers;
  // Asks without group answers and with first set, so only the addressed device's first answer is
  // used.
  if (!Exchange(c, sub ? "config get tx sub params" : "config get tx params", device, nullptr, false, true, answers,
                err)) {
    return nullptr;
  }
  if (answers.empty()) {
    err << "avctl: no answer from " << device << "\n";
    return nullptr;
  }
  // Detaching moves ownership of txparams to the returned Json, so it outlives answers. A missing
  // member gives null, which cJSON_IsObject rejects, and cJSON_Delete(nullptr) does nothing.
  cJSON* tx = cJSON_DetachItemFromObjectCaseSensitive(answers[0].get(), "txparams");
  if (!cJSON_IsObject(tx)) {
    cJSON_Delete(tx);
    err << "avctl: answer without txparams\n";
    return nullptr;
  }
  return Json(tx);
}

// The members "config set tx params" / "config set tx sub params" read, taken from a read.
Json SetRequestFrom(const cJSON* tx, bool sub) {
  // The keys copied from the device's read into the set request. Main carries encres and the audio
  // input and codec; sub carries width and height instead.
  static const char* kMain[] = {"enctype",  "encres",    "fps",          "ratecontrol", "bitrate",
                                "audioinput", "audiocodec", "audiofreq", "audiobitrate", "audioenable"};
  static const char* kSub[] = {"enctype", "fps",          "ratecontrol", "bitrate", "audiofreq",
                               "audiobitrate", "audioenable", "width",       "height"};
  // The result has the shape {"txparams":{...}}, and the caller edits the inner object in place.
  Json params(cJSON_CreateObject());
  cJSON* o = cJSON_AddObjectToObject(params.get(), "txparams");
  const char* const* keys = sub ? kSub : kMain;
  const std::size_t n = sub ? sizeof kSub / sizeof kSub[0] : sizeof kMain / sizeof kMain[0];
  for (std::size_t i = 0; i < n; ++i) {
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(tx, keys[i]);
    // Keys absent from the read are left out rather than filled in. cJSON_Duplicate with recurse 1
    // makes a deep copy, so the request stays valid after tx is freed.
    if (m != nullptr) cJSON_AddItemToObject(o, keys[i], cJSON_Duplicate(m, 1));
  }
  return params;
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  // Sized for padded base64, 4 characters per started 3 bytes: 128 bytes give (130/3)*4 = 172. The
  // encoder's return value sets the used length, and a negative return leaves the string empty.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  const int32_t n = base64_encode_zelka(out.data(), out.size(), bytes.data(), bytes.size());
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Reads a value back after a setting and compares it; prints the outcome. A setting the device
// carries out in the background (the EDID copy) is read again for up to `patienceS` seconds.
int Verify(const Common& c, const std::string& device, const std::string& cmd, const char* object, const char* member,
           const std::string& expect, std::ostream& out, std::ostream& err, double patienceS = 0) {
  // With patienceS 0 the deadline is already reached, so a mismatch fails on the first read. With
  // 3.0 the loop retries every 200 ms plus the exchange time, until three seconds have passed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(patienceS);
  for (;;) {
    std::vector<Json> answers;
    // Group answers are asked for only on "config get device", the read used to check an alias.
    // The first answer is the only one compared.
    if (!Exchange(c, cmd, device, nullptr, cmd == "config get device", true, answers, err)) return 1;
    if (answers.empty()) {
      err << "avctl: sent, but " << device << " did not answer the read-back\n";
      return 1;
    }
    const cJSON* o = cJSON_GetObjectItemCaseSensitive(answers[0].get(), object);
    // Compared as text, so a device that answers the number 40 matches an expect of "40".
    const std::string got = ScalarText(cJSON_GetObjectItemCaseSensitive(o, member));
    if (got != expect) {
      // A mismatch only sleeps and retries while time remains; after the deadline it is reported
      // together with the last value read.
      if (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      err << "avctl: " << member << " reads " << got << " after setting " << expect << "\n";
      return 1;
    }
    // On success prints either the whole first answer or just "member: value".
    if (c.json) {
      out << Compact(answers[0].get()) << "\n";
    } else {
      out << member << ": " << got << "\n";
    }
    return 0;
  }
}

}  // namespace

// Returns an empty string for an unknown WHAT, and GetCommand treats that as a usage error.
std::string GetCommandWord(const std::string& what) {
  const auto& words = GetWords();
  const auto it = words.find(what);
  return it == words.end() ? std::string() : it->second;
}

// Applies KEY=VALUE words to tx in place, checking each word in turn. The first bad word returns
// false with error set, and earlier words stay applied. For that reason SetOn abandons the request
// on failure, and SetOnMany checks against a throwaway object.
bool ApplyStreamSettings(cJSON* tx, bool sub, const std::vector<std::string>& words, std::string& error) {
  // Keys with a fixed set of values. The value is upper-cased before comparison, so "h265" is
  // stored as "H265".
  static const std::map<std::string, std::vector<std::string>> kChoices = {
      {"enctype", {"H264", "H265"}}, {"ratecontrol", {"CBR", "VBR"}}, {"audiocodec", {"AAC", "PCM"}}};
  // Numeric keys fall into two lists: textKeys are sent as JSON strings, numberKeys as JSON
  // numbers. Which keys belong to each list depends on the stream.
  const std::vector<std::string> textKeys =
      sub ? std::vector<std::string>{"fps", "bitrate", "audiofreq", "audiobitrate"}
          : std::vector<std::string>{"encres", "fps", "bitrate", "audioinput", "audiofreq", "audiobitrate"};
  const std::vector<std::string> numberKeys =
      sub ? std::vector<std::string>{"audioenable", "width", "height"} : std::vector<std::string>{"audioenable"};
  for (const std::string& w : words) {
    const auto eq = w.find('=');
    // "=5" is rejected here for having no key. "fps=" passes this check and then fails IsNumber on
    // its empty value.
    if (eq == std::string::npos || eq == 0) {
      error = "expected KEY=VALUE, got '" + w + "'";
      return false;
    }
    const std::string key = w.substr(0, eq);
    std::string value = w.substr(eq + 1);
    const auto choice = kChoices.find(key);
    const bool isText = std::find(textKeys.begin(), textKeys.end(), key) != textKeys.end();
    const bool isNumber = std::find(numberKeys.begin(), numberKeys.end(), key) != numberKeys.end();
    // The sub stream has no audiocodec, so on sub that key falls through to the unknown-setting
    // error.
    if (choice != kChoices.end() && !(sub && key == "audiocodec")) {
      for (char& ch : value) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (std::find(choice->second.begin(), choice->second.end(), value) == choice->second.end()) {
        error = key + " must be " + choice->second[0] + " or " + choice->second[1];
        return false;
      }
      // Deleting first makes the new member replace the read value instead of adding a second
      // member with the same key.
      cJSON_DeleteItemFromObjectCaseSensitive(tx, key.c_str());
      cJSON_AddStringToObject(tx, key.c_str(), value.c_str());
    } else if (isText || isNumber) {
      if (!IsNumber(value)) {
        error = key + " must be a whole number, got '" + value + "'";
        return false;
      }
      // The device's limits, checked before anything is sent.
      const MEDIA_ENC_FIELD_E field = MEDIA_EncFieldByName(key.c_str());
      const long long v = std::atoll(value.c_str());
      // Keys that MEDIA_EncFieldByName does not know (MEDIA_FIELD_NONE) are only checked for being
      // digits. Known fields must also pass the device's limits for this stream.
      if (field != MEDIA_FIELD_NONE && !MEDIA_EncValueAllowed(sub, field, v)) {
        int64_t lo = 0, hi = 0;
        MEDIA_EncFieldRange(sub, field, &lo, &hi);
        error = key + " " + value + " is outside the " + (sub ? "sub" : "main") + " stream's limits: " +
                std::to_string(lo) + " to " + std::to_string(hi);
        // Appended after the range so the message says width and height must also be even.
        if (field == MEDIA_FIELD_WIDTH || field == MEDIA_FIELD_HEIGHT) error += ", even";
        // The audio frequency message names its three allowed values instead of a lo-hi range.
        if (field == MEDIA_FIELD_AUDIOFREQ) error = key + " must be 32000, 44100 or 48000";
        return false;
      }
      cJSON_DeleteItemFromObjectCaseSensitive(tx, key.c_str());
      if (isText) {
        cJSON_AddStringToObject(tx, key.c_str(), value.c_str());
      } else {
        // std::atoi cannot overflow here because IsNumber allowed at most 9 digits.
        cJSON_AddNumberToObject(tx, key.c_str(), std::atoi(value.c_str()));
      }
    } else {
      error = "unknown " + std::string(sub ? "sub" : "main") + " stream setting '" + key + "'";
      return false;
    }
  }
  return true;
}

// Asks "All" for device info with group answers and first unset, and takes no positional words. A
// device that answers on several interfaces is shown once.
int DiscoverCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Common c;
  std::string error;
  if (!ParseCommon(args, c, error) || !c.words.empty()) {
    if (!error.empty()) err << "avctl: " << error << "\n";
    return Usage(err, "avctl discover [--iface ADDR] [--timeout S] [--json]");
  }
  std::vector<Json> answers;
  // Only a link failure returns 1. Zero answers still prints the table and the count.
  if (!Exchange(c, "config get device", "All", nullptr, true, false, answers, err)) return 1;
  // One line per device, even when it answered twice (once per interface).
  std::map<std::string, const cJSON*> devices;
  for (const Json& a : answers) {
    const cJSON* d = cJSON_GetObjectItemCaseSensitive(a.get(), "device");
    // emplace keeps the first answer for each deviceid and ignores later ones. Answers without a
    // device object are skipped. The map also sorts the rows by deviceid text.
    if (cJSON_IsObject(d)) devices.emplace(AckText(a.get(), "deviceid"), a.get());
  }
  // The hint is printed only when nothing answered and no --iface was given, because then the
  // routing table picked the interface.
  if (devices.empty() && c.link.iface.empty()) {
    // The routing table chose the interface: name it, and the others the devices may be on.
    const InterfaceChoice used = ChooseSystemInterface(c.link.group);
    const std::string others = IfaceValues(SystemAddresses(), used.iface);
    err << "avctl: no device answered on " << used.iface << " (" << used.address << ", where the route to "
        << c.link.group << " leads)";
    if (!others.empty()) err << "; other interfaces: --iface " << others;
    err << "\n";
  }
  if (c.json) {
    // In JSON mode no device at all prints nothing, and the exit status is still 0.
    for (const auto& [id, a] : devices) out << Compact(a) << "\n";
    return 0;
  }
  // snprintf cuts off a row longer than 255 characters instead of overrunning the buffer.
  char line[256];
  std::snprintf(line, sizeof line, "%-5s %-13s %-8s %-16s %-16s %-6s %-10s %s\n", "ID", "DEVICEID", "TYPE", "ADDRESS",
                "ALIAS", "SIGNAL", "VERSION", "MODEL");
  out << line;
  for (const auto& [id, a] : devices) {
    const cJSON* d = cJSON_GetObjectItemCaseSensitive(a, "device");
    auto text = [&](const char* name) { return ScalarText(cJSON_GetObjectItemCaseSensitive(d, name)); };
    std::snprintf(line, sizeof line, "%-5s %-13s %-8s %-16s %-16s %-6s %-10s %s\n", text("id").c_str(), id.c_str(),
                  text("devtype").c_str(), text("devaddr").c_str(), text("alias").c_str(), text("status").c_str(),
                  text("version").c_str(), text("model").c_str());
    out << line;
  }
  out << devices.size() << (devices.size() == 1 ? " device\n" : " devices\n");
  return 0;
}

// get DEVICE WHAT: exactly two positional words. It sends one read and prints its answers.
int GetCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Common c;
  std::string error;
  const char* usage = "avctl get DEVICE WHAT [--iface ADDR] [--timeout S] [--json]\n"
                      "  WHAT: device alias id main sub net serial edid stream ip voltage display pwrled hdcp\n"
                      "        streamdbg serialmatrix irmatrix";
  if (!ParseCommon(args, c, error) || c.words.size() != 2) {
    if (!error.empty()) err << "avctl: " << error << "\n";
    return Usage(err, usage);
  }
  const std::string& device = c.words[0];
  const std::string& what = c.words[1];
  const std::string cmd = GetCommandWord(what);
  if (cmd.empty()) {
    err << "avctl: unknown setting '" << what << "'\n";
    return Usage(err, usage);
  }
  std::vector<Json> answers;
  // Group answers are asked for only on the device read, so "get All device" can list every
  // device. first is set when the target is a single device.
  const bool group = cmd == "config get device";
  if (!Exchange(c, cmd, device, nullptr, group, SingleDevice(device), answers, err)) return 1;
  if (answers.empty()) {
    err << "avctl: no answer from " << device << "\n";
    return 1;
  }
  // For alias, only the name is taken out of the device object. It is prefixed with the deviceid
  // when several devices answered; in JSON mode the output is {"deviceid","alias"}.
  if (what == "alias") {
    for (const Json& a : answers) {
      const cJSON* d = cJSON_GetObjectItemCaseSensitive(a.get(), "device");
      const std::string alias = ScalarText(cJSON_GetObjectItemCaseSensitive(d, "alias"));
      if (c.json) {
        // Created and deleted by hand here instead of through Json; the object lives only long
        // enough to be printed.
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "deviceid", AckText(a.get(), "deviceid"));
        cJSON_AddStringToObject(o, "alias", alias.c_str());
        out << Compact(o) << "\n";
        cJSON_Delete(o);
      } else {
        out << (answers.size() > 1 ? std::string(AckText(a.get(), "deviceid")) + ": " : "") << alias << "\n";
      }
    }
    return 0;
  }
  PrintAnswers(c, answers, out);
  return 0;
}

namespace {
int SetOn(const Common& c, const std::string& device, const std::string& what, const std::vector<std::string>& v,
          const std::string& usage, std::ostream& out, std::ostream& err);
int SetOnMany(const Common& c, bool all, const std::string& usage, std::ostream& out, std::ostream& err);
}  // namespace

// set DEVICE WHAT VALUE...: a single target goes to SetOn. --all or a list of devices goes to
// SetOnMany, which runs SetOn for each device.
int SetCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Common c;
  std::string error;
  const std::string usage =
      "avctl set DEVICE WHAT VALUE... [--iface ADDR] [--timeout S] [--json]\n"
      "  id 1-762 | alias NAME | main KEY=VALUE... | sub KEY=VALUE...\n"
      "  edid index 0-8 | edid user 1|2 FILE | edid copy DECODER_ID | edid set FILE\n"
      "  serial BAUD DATABITS none|odd|even STOPBITS | net static IP MASK GATEWAY | net dhcp\n" +
      StreamKeysHelp(false) + StreamKeysHelp(true) +
      "avctl set --all|DEVICE,DEVICE... WHAT VALUE... [--iface ADDR] [--timeout S] [--json]\n"
      "  on every encoder that answers discovery (--all) or on the devices listed (device ids, ID\n"
      "  numbers, addresses), each in turn as above, with one result line per device";
  // --all is looked for in the raw arguments because ParseCommon accepts it without recording it.
  const bool all = std::find(args.begin(), args.end(), "--all") != args.end();
  // Without a device word (--all) the minimum is WHAT plus one value, two words; otherwise three.
  if (!ParseCommon(args, c, error) || c.words.size() < (all ? 2u : 3u)) {
    if (!error.empty()) err << "avctl: " << error << "\n";
    return Usage(err, usage.c_str());
  }
  // Whether words[0] names several targets is decided by IsTargetList.
  if (all || IsTargetList(c.words[0])) return SetOnMany(c, all, usage, out, err);
  const std::vector<std::string> v(c.words.begin() + 2, c.words.end());
  return SetOn(c, c.words[0], c.words[1], v, usage, out, err);
}

namespace {

// Each branch builds params for one setting, sends it without waiting for an answer, then reads
// the value back through Verify. net is the exception: it is answered directly. Words that fit no
// branch, e.g. "id abc" or "edid index 9x", end in the usage message.
int SetOn(const Common& c, const std::string& device, const std::string& what, const std::vector<std::string>& v,
          const std::string& usage, std::ostream& out, std::ostream& err) {
  std::string error;
  Json params(cJSON_CreateObject());

  if (what == "id" && v.size() == 1 && IsNumber(v[0])) {
    const int id = std::atoi(v[0].c_str());
    // IsNumber already excludes negative numbers, so only the 1–762 bounds are left to check.
    if (id < 1 || id > 762) {
      err << "avctl: an ID runs from 1 to 762\n";
      return 1;
    }
    cJSON_AddNumberToObject(params.get(), "id", id);
    if (!SendOnly(c, "config set id", device, params.get(), err)) return 1;
    // A device addressed by its old ID answers to the new one now.
    const std::string readBack = SingleDevice(device) && IsNumber(device) ? v[0] : device;
    return Verify(c, readBack, "config get id", "DevId", "id", v[0], out, err);
  }
  if (what == "alias" && v.size() == 1) {
    if (!MAIN_CONFIG_TextStorable(v[0])) {
      err << "avctl: an alias may not hold double quotes or control characters\n";
      return 1;
    }
    cJSON_AddStringToObject(cJSON_AddObjectToObject(params.get(), "alias"), "name", v[0].c_str());
    if (!SendOnly(c, "config set alias", device, params.get(), err)) return 1;
    // Only the first 31 characters are expected back: a 40-character alias should read as its
    // first 31.
    return Verify(c, device, "config get device", "device", "alias", v[0].substr(0, 31), out, err);
  }
  if ((what == "main" || what == "sub") && !v.empty()) {
    const bool sub = what == "sub";
    // The read, change and write below need one device's own current values.
    if (!SingleDevice(device)) {
      err << "avctl: stream settings are read and written one device at a time\n";
      return 1;
    }
    // The device's current values form the request, so only the given keys change and every other
    // key is sent back as it was.
    Json tx = ReadTxParams(c, device, sub, err);
    if (!tx) return 1;
    Json req = SetRequestFrom(tx.get(), sub);
    cJSON* o = cJSON_GetObjectItemCaseSensitive(req.get(), "txparams");
    if (!ApplyStreamSettings(o, sub, v, error)) {
      err << "avctl: " << error << "\n";
      return 1;
    }
    if (!SendOnly(c, sub ? "config set tx sub params" : "config set tx params", device, req.get(), err)) return 1;
    Json now = ReadTxParams(c, device, sub, err);
    if (!now) return 1;
    // Each given key is compared with the value placed in the request, not the raw word, so
    // "enctype=h265" counts as matching "H265".
    int bad = 0;
    for (const std::string& w : v) {
      const std::string key = w.substr(0, w.find('='));
      const cJSON* want = cJSON_GetObjectItemCaseSensitive(o, key.c_str());
      const std::string got = ScalarText(cJSON_GetObjectItemCaseSensitive(now.get(), key.c_str()));
      if (got != ScalarText(want)) {
        err << "avctl: " << key << " reads " << got << " after setting " << ScalarText(want)
            << (key == "ratecontrol" ? " (the device's encoders run in VBR, with the set bit rate as their ceiling)" : "")
            << "\n";
        bad = 1;
      }
    }
    if (c.json) {
      out << Compact(now.get()) << "\n";
    } else {
      // Prints every txparams member read back, not only the changed ones. The exit status is 1 if
      // any given key reads differently.
      for (const cJSON* f = now->child; f != nullptr; f = f->next) out << f->string << ": " << ScalarText(f) << "\n";
    }
    return bad;
  }
  if (what == "edid" && !v.empty()) {
    // Every edid form below puts its members under "txedid".
    cJSON* tx = cJSON_AddObjectToObject(params.get(), "txedid");
    if (v[0] == "index" && v.size() == 2 && IsNumber(v[1])) {
      const int idx = std::atoi(v[1].c_str());
      // IsNumber rules out negatives, so the index range is 0 to 8.
      if (idx > 8) {
        err << "avctl: an EDID index runs from 0 to 8\n";
        return 1;
      }
      cJSON_AddNumberToObject(tx, "edidindex", idx);
      if (!SendOnly(c, "edid index set", device, params.get(), err)) return 1;
      return Verify(c, device, "config get tx indexedid", "info", "edididx", v[1], out, err);
    }
    if (v[0] == "copy" && v.size() == 2 && IsNumber(v[1])) {
      cJSON_AddNumberToObject(tx, "rxid", std::atoi(v[1].c_str()));
      if (!SendOnly(c, "edid copy", device, params.get(), err)) return 1;
      // The device asks the decoder (up to 1 s) in the background before it presents the copy
      // as index 6.
      return Verify(c, device, "config get tx indexedid", "info", "edididx", "6", out, err, 3.0);
    }
    // A user slot takes slot 1 or 2 and then FILE, while "set" takes FILE alone. In both cases
    // v.back() is the file.
    const bool user = v[0] == "user" && v.size() == 3 && (v[1] == "1" || v[1] == "2");
    if (user || (v[0] == "set" && v.size() == 2)) {
      std::vector<uint8_t> edid;
      if (!LoadEdidFile(v.back(), edid, error) || !CheckEdid(edid, error)) {
        err << "avctl: " << v.back() << ": " << error << "\n";
        return 1;
      }
      cJSON_AddStringToObject(tx, "edid", Base64(edid).c_str());
      if (user) cJSON_AddNumberToObject(tx, "idx", std::atoi(v[1].c_str()));
      if (!SendOnly(c, user ? "edid user set" : "edid set", device, params.get(), err)) return 1;
      // A write to a user slot is not read back; only "sent" is printed.
      if (user) {
        out << "sent\n";
        return 0;
      }
      // A plain EDID set is expected to show as index 6, like a copy, but is checked once without
      // waiting.
      return Verify(c, device, "config get tx indexedid", "info", "edididx", "6", out, err);
    }
  }
  // Baud rate, data bits and stop bits must be digits. The parity word is checked against kParity,
  // which also passes the numeric codes through unchanged.
  if (what == "serial" && v.size() == 4 && IsNumber(v[0]) && IsNumber(v[1]) && IsNumber(v[3])) {
    // Protocol coding of the parity: 0 none, 1 even, 2 odd.
    static const std::map<std::string, std::string> kParity = {{"none", "0"}, {"even", "1"}, {"odd", "2"},
                                                               {"0", "0"},    {"1", "1"},    {"2", "2"}};
    const auto p = kParity.find(v[2]);
    if (p == kParity.end()) {
      err << "avctl: parity is none, odd or even\n";
      return 1;
    }
    cJSON* o = cJSON_AddObjectToObject(params.get(), "serialparams");
    cJSON_AddStringToObject(o, "baudrate", v[0].c_str());
    cJSON_AddStringToObject(o, "databits", v[1].c_str());
    cJSON_AddStringToObject(o, "parity", p->second.c_str());
    cJSON_AddStringToObject(o, "stopbits", v[3].c_str());
    if (!SendOnly(c, "serial set params", device, params.get(), err)) return 1;
    // Only the baud rate is read back and compared.
    return Verify(c, device, "serial get params", "serialparams", "baudrate", v[0], out, err);
  }
  // Unlike the other settings, the network change is answered. Every answer's ack status must be
  // "success", otherwise the exit status is 1. dhcp sends empty strings for address, mask and
  // gateway.
  if (what == "net" && ((v.size() == 4 && v[0] == "static") || (v.size() == 1 && v[0] == "dhcp"))) {
    const bool stat = v[0] == "static";
    cJSON* o = cJSON_AddObjectToObject(params.get(), "netparams");
    // hdcpserver and devmac are sent with fixed values because set offers no word for them.
    cJSON_AddStringToObject(o, "hdcpserver", "0");
    cJSON_AddStringToObject(o, "static", stat ? "1" : "0");
    cJSON_AddStringToObject(o, "devaddr", stat ? v[1].c_str() : "");
    cJSON_AddStringToObject(o, "devnetmask", stat ? v[2].c_str() : "");
    cJSON_AddStringToObject(o, "devgateway", stat ? v[3].c_str() : "");
    cJSON_AddStringToObject(o, "devmac", "");
    std::vector<Json> answers;
    if (!Exchange(c, "config set net params", device, params.get(), true, SingleDevice(device), answers, err)) return 1;
    if (answers.empty()) {
      err << "avctl: no answer from " << device << "\n";
      return 1;
    }
    int ret = 0;
    for (const Json& a : answers) {
      const std::string status = AckText(a.get(), "status");
      if (c.json) {
        out << Compact(a.get()) << "\n";
      } else {
        out << AckText(a.get(), "deviceid") << ": " << status << "\n";
      }
      if (status != "success") ret = 1;
    }
    return ret;
  }
  err << "avctl: cannot set '" << what << "' with these values\n";
  return Usage(err, usage.c_str());
}

// The non-empty lines of what a one-device set printed.
std::vector<std::string> PrintedLines(const std::string& printed) {
  // Splits captured output at newlines and drops empty lines.
  std::vector<std::string> lines;
  std::istringstream in(printed);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

// The read-back a set printed, as one line: for stream settings only the keys that were set.
std::string ResultLine(const std::string& printed, const std::string& what, const std::vector<std::string>& v) {
  // For main or sub, only lines whose key was set are kept. Example: "main fps=30" prints every
  // txparams line, and only "fps: 30" survives. Other settings join all their lines with ", ".
  std::vector<std::string> keys;
  if (what == "main" || what == "sub") {
    for (const std::string& w : v) keys.push_back(w.substr(0, w.find('=')));
  }
  std::string line;
  for (const std::string& l : PrintedLines(printed)) {
    const std::string key = l.substr(0, l.find(':'));
    if (!keys.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    line += (line.empty() ? "" : ", ") + l;
  }
  return line;
}

// The last reason a set printed, without the "avctl: " of a one-device run.
std::string ReasonLine(const std::string& printed) {
  // Keeps the last line that is not a usage line. A shape error therefore reports "cannot set 'x'
  // with these values" instead of the usage text.
  std::string last;
  for (std::string l : PrintedLines(printed)) {
    if (l.rfind("avctl: ", 0) == 0) l.erase(0, 7);
    if (!l.empty() && l.rfind("usage:", 0) != 0) last = l;
  }
  return last;
}

// `set` on every device of a list or --all: one discovery, then the one-device set on each (in
// parallel), and one result line per device. `c` holds the words of a whole set (checked by the
// caller). Exits 1 when any device failed.
int SetOnMany(const Common& c, bool all, const std::string& usage, std::ostream& out, std::ostream& err) {
  std::string error;
  // With --all there is no list word, so WHAT is words[0]; otherwise it is words[1] and words[0]
  // is the list.
  const std::string list = all ? "" : c.words[0];
  const std::size_t w = all ? 0 : 1;
  const std::string what = c.words[w];
  const std::vector<std::string> v(c.words.begin() + static_cast<std::ptrdiff_t>(w) + 1, c.words.end());
  // Settings that would give several devices what only one may hold.
  if (what == "id" || (what == "net" && !v.empty() && v[0] == "static")) {
    err << "avctl: " << (what == "id" ? "an ID" : "a static address")
        << " is one device's own: set it on one device at a time\n";
    return 1;
  }
  if (what == "main" || what == "sub") {
    // Refused once, before anything is sent, rather than once per device.
    Json probe(cJSON_CreateObject());
    if (!ApplyStreamSettings(probe.get(), what == "sub", v, error)) {
      err << "avctl: " << error << "\n";
      return 1;
    }
  }
  std::vector<FleetDevice> found, targets;
  if (!DiscoverFleet(c.link, found, error)) {
    err << "avctl: " << error << "\n";
    return 1;
  }
  if (!SelectTargets(found, list, all, false, targets, error)) {
    err << "avctl: " << error << "\n";
    return 1;
  }
  struct Outcome {
    // rc starts at 1, so a slot that is never filled counts as failed.
    int rc = 1;
    std::string out, err;
  };
  std::vector<Outcome> outcomes(targets.size());
  // 8 is passed to ForEachParallel. Each task writes only its own outcomes[i] and its own string
  // streams, so no task touches out or err. Each SetOn opens links of its own.
  ForEachParallel(targets.size(), 8, [&](std::size_t i) {
    std::ostringstream o, e;
    outcomes[i].rc = SetOn(c, targets[i].deviceId, what, v, usage, o, e);
    outcomes[i].out = o.str();
    outcomes[i].err = e.str();
  });
  std::size_t failed = 0;
  char line[160];
  if (!c.json) {
    std::snprintf(line, sizeof line, "%-13s %-5s %-16s %s\n", "DEVICEID", "ID", "ADDRESS", "RESULT");
    out << line;
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const FleetDevice& d = targets[i];
    const Outcome& r = outcomes[i];
    if (r.rc != 0) ++failed;
    if (c.json) {
      Json o(cJSON_CreateObject());
      cJSON_AddStringToObject(o.get(), "deviceid", d.deviceId.c_str());
      cJSON_AddStringToObject(o.get(), "id", d.id.c_str());
      cJSON_AddStringToObject(o.get(), "address", d.address.c_str());
      cJSON_AddStringToObject(o.get(), "status", r.rc == 0 ? "ok" : "failed");
      // The captured output of a one-device JSON run is parsed back into "result". Output that
      // does not parse as JSON, such as the empty output of a failure, is kept as a string.
      cJSON* result = cJSON_Parse(r.out.c_str());
      cJSON_AddItemToObject(o.get(), "result", result != nullptr ? result : cJSON_CreateString(r.out.c_str()));
      if (r.rc != 0) cJSON_AddStringToObject(o.get(), "error", ReasonLine(r.err).c_str());
      out << Compact(o.get()) << "\n";
      continue;
    }
    const std::string text = r.rc == 0 ? "ok: " + ResultLine(r.out, what, v) : "failed: " + ReasonLine(r.err);
    // Rows are written into a 160-character buffer, and longer device fields are cut off by
    // snprintf.
    std::snprintf(line, sizeof line, "%-13s %-5s %-16s ", d.deviceId.c_str(), d.id.c_str(), d.address.c_str());
    out << line << text << "\n";
  }
  if (!c.json) {
    // Example summary: three targets with one failure print "3 devices: 2 set, 1 failed".
    out << targets.size() << (targets.size() == 1 ? " device: " : " devices: ") << targets.size() - failed << " set";
    if (failed != 0) out << ", " << failed << " failed";
    out << "\n";
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

namespace {

// Shared by reboot, factory and showme: one device word and no parameters, sent without waiting
// for an answer, so "sent" is all that can be reported.
int Action(const std::vector<std::string>& args, const char* cmd, const char* name, std::ostream& out,
           std::ostream& err) {
  Common c;
  std::string error;
  if (!ParseCommon(args, c, error) || c.words.size() != 1) {
    if (!error.empty()) err << "avctl: " << error << "\n";
    return Usage(err, (std::string("avctl ") + name + " DEVICE [--iface ADDR]").c_str());
  }
  if (!SendOnly(c, cmd, c.words[0], nullptr, err)) return 1;
  out << "sent " << cmd << " to " << c.words[0] << "\n";
  return 0;
}

}  // namespace

int RebootCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return Action(args, "device reboot", "reboot", out, err);
}

int FactoryCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return Action(args, "device factory", "factory", out, err);
}

int ShowmeCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return Action(args, "device showme", "showme", out, err);
}

int SendCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Common c;
  // Set before ParseCommon so that a --timeout on the command line still overrides this one-second
  // default.
  c.link.timeout = 1.0;
  std::string error;
  if (!ParseCommon(args, c, error) || c.words.size() < 2 || c.words.size() > 3) {
    if (!error.empty()) err << "avctl: " << error << "\n";
    return Usage(err, "avctl send DEVICE CMD [JSON] [--iface ADDR] [--timeout S] [--json]\n"
                      "  JSON: an object whose members are added beside \"request\"");
  }
  Json params;
  if (c.words.size() == 3) {
    // The parsed object's members go into the request beside "request", as the usage line says.
    // Anything but a JSON object, including text that does not parse, is refused.
    params.reset(cJSON_Parse(c.words[2].c_str()));
    if (!cJSON_IsObject(params.get())) {
      err << "avctl: JSON must be an object, e.g. '{\"id\": 5}'\n";
      return 1;
    }
  }
  std::vector<Json> answers;
  // Group answers with first unset, so a request to "All" returns every device's answer.
  if (!Exchange(c, c.words[1], c.words[0], params.get(), true, false, answers, err)) return 1;
  if (answers.empty()) {
    // Returns 0 because setting commands are never answered, so silence is not an error here.
    err << "avctl: no answer (commands that change a setting are not answered)\n";
    return 0;
  }
  PrintAnswers(c, answers, out);
  return 0;
}

}  // namespace avctl
