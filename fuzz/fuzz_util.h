// Helpers shared by the fuzz targets.
#ifndef QUILLBECK_FUZZ_FUZZ_UTIL_H_
#define QUILLBECK_FUZZ_FUZZ_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "log/qlog.h"

namespace qbk {

// Keeps the log quiet and cheap while a target runs: nothing is printed.
inline void QuietLog() {
  static bool done = [] {
    Default().SetPrintFunc([](const Bough&) {});
    Default().SetMinPrintLevel(-3);  // formatted and dropped: the paths still run
    return true;
  }();
  (void)done;
}

// The input cut into pieces at every byte 0xff, for chunked feeding.
inline std::vector<std::string> Chunks(const uint8_t* data, size_t size) {
  std::vector<std::string> chunks(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xff) {
      chunks.emplace_back();
    } else {
      chunks.back().push_back(static_cast<char>(data[i]));
    }
  }
  return chunks;
}

}  // namespace qbk

#endif  // QUILLBECK_FUZZ_FUZZ_UTIL_H_
