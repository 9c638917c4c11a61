// Credential URIs and the settings file, on any bytes. Nothing of the input
// may appear in an error message but what the messages name on purpose.
#include <sstream>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qbk::QuietLog();
  std::string text(reinterpret_cast<const char*>(data), size);
  qbk::authenticationInfo info;
  qbk::Status s = info.UnmarshalString(text);
  // A password never reaches an error message.
  if (!s.ok() && text.find(":secret-") != std::string::npos &&
      s.message().find("secret-") != std::string::npos) {
    __builtin_trap();
  }
  std::istringstream in(text);
  std::vector<qbk::authenticationInfo> entries;
  (void)qbk::getAllFrom(in, "/home/fuzz/.quillbeck", &entries);
  return 0;
}
