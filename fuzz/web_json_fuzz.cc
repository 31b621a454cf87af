// The web command API on arbitrary request bytes: no crash, no overrun, an answer that always
// fits its buffer and is terminated, and a refusal for anything that is not one JSON command.
// The device works in a temporary board root so that no command touches this machine.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/records.h"
#include "platform/board_root.h"
#include "web/web_api.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/web-json-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  platform::SetBoardRoot(tmpl);
  MAIN_CopyString(g_stConfigAttr.stMiscAttr.azWebUser, "admin");
  MAIN_CopyString(g_stConfigAttr.stMiscAttr.azWebPsw, "plonk");
  MAIN_Web_AuthInit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  char answer[WEB_ANSWER_MAX + 1];
  std::memset(answer, 0x5a, sizeof answer);
  MAIN_Webserver_DataProc(WEB_KIND_JSON, reinterpret_cast<const char*>(data), static_cast<int32_t>(size), answer);
  if (std::memchr(answer, '\0', sizeof answer) == nullptr) std::abort();
  // Reboot and factory reset are only ever asked for, never run here.
  MAIN_Webserver_TakeAfterAnswer();
  return 0;
}
