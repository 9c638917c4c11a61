// The encoded wrap task decoder on any text: it decodes or fails with the
// JSON reader's error, and what it decodes encodes to a text that decodes
// to the same step.
#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "steps/remote_wrap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qbk::QuietLog();
  std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<qbk::asImage> step;
  if (!qbk::DecodeWrapStep(text, &step).ok()) return 0;
  std::string encoded = qbk::EncodeWrapTask(*step);
  std::unique_ptr<qbk::asImage> again;
  if (!qbk::DecodeWrapStep(encoded, &again).ok()) __builtin_trap();
  if (qbk::EncodeWrapTask(*again) != encoded) __builtin_trap();
  return 0;
}
