// The option parser on any command line: the arguments are the input cut
// at NUL bytes. It parses or fails with a message; integers round-trip.
#include <string>
#include <vector>

#include "app/flags.h"
#include "app/options.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qbk::QuietLog();
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  qbk::Options options;
  std::unique_ptr<qbk::FlagSet> flags = qbk::initializeFlagSet(&options, [](std::string_view) {});
  (void)flags->Parse(args);

  int64_t value = 0;
  if (!args.empty() && qbk::ParseInt64(args[0], &value).ok()) {
    int64_t again = 0;
    if (!qbk::ParseInt64(std::to_string(value), &again).ok() || again != value) __builtin_trap();
  }
  return 0;
}
