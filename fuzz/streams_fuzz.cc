// The engine's stream formats on any bytes, fed in the chunks the input
// marks: the multiplexed container output, the progress records as the
// engine decodes them and the pull prints them; and the input as one
// line summed up in bounded memory, which must read as the whole line does.
#include <string>

#include "engine/stream_codec.h"
#include "fuzz/fuzz_util.h"
#include "steps/transfer_status.h"
#include "util/line_buffer.h"

namespace {

class CountingSink : public qbk::StreamSink {
 public:
  bool Write(std::string_view bytes) override {
    total += bytes.size();
    return true;
  }
  size_t total = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qbk::QuietLog();
  std::vector<std::string> chunks = qbk::Chunks(data, size);
  CountingSink out, err;
  qbk::Demultiplexer demux(&out, &err);
  size_t fed = 0;
  for (const std::string& c : chunks) {
    fed += c.size();
    if (!demux.Feed(c)) break;
  }
  // Payload bytes never exceed what was fed.
  if (out.total + err.total > fed) __builtin_trap();

  qbk::ProgressView view{qbk::StepLog()};
  qbk::ProgressDecoder decoder(&view);
  for (const std::string& c : chunks) decoder.Feed(c);
  decoder.Finish();

  qbk::BoundedLine line(16, 4);
  std::string whole;
  for (const std::string& c : chunks) {
    line.Append(c);
    whole += c;
    if (line.held() > 2 * 4 + 16 + c.size()) __builtin_trap();
  }
  std::string_view trimmed = qbk::TrimSpace(whole);
  std::string_view head = line.TrimmedHead();
  if (line.TrimmedSize() != trimmed.size()) __builtin_trap();
  if (head != trimmed && head != trimmed.substr(0, 4)) __builtin_trap();
  if (line.RawSize() != whole.size() || line.RawHead() != whole.substr(0, 4)) __builtin_trap();
  return 0;
}
