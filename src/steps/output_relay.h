// The output of a run step's container: each stream is cut into lines as
// its bytes arrive, each line is logged (SOUT, SERR) and searched for the
// stream's expected pattern.
//
// The work happens in the engine client's callback, on the step's thread:
// the engine stream is read no faster than lines are logged and checked,
// lines of one stream keep their order, and memory is bounded by the longest
// line. No worker threads are needed, so nothing is left running when the
// stream fails.
#ifndef QUILLBECK_STEPS_OUTPUT_RELAY_H_
#define QUILLBECK_STEPS_OUTPUT_RELAY_H_

#include <string>
#include <string_view>

#include "engine/engine_client.h"
#include "log/qlog.h"
#include "steps/run_step.h"
#include "util/line_buffer.h"

namespace qbk {

// One stream: a sink that splits into lines, logs and checks them.
class LineRelay : public StreamSink {
 public:
  // `channel` names the stream in messages: "stdout" or "stderr". `matcher`
  // may be null (no pattern).
  LineRelay(const Logger& logger, const char* channel, Matcher matcher)
      : logger_(logger), channel_(channel), matcher_(std::move(matcher)) {}

  bool Write(std::string_view bytes) override;

  // The end of the stream: hands over the text after the last line feed,
  // untrimmed, even when it is empty.
  void Finish();

  // OK, or "Regex [PATTERN] for CHANNEL not mached" when the stream had a
  // pattern and no line matched it. Valid after Finish.
  Status Outcome() const;

 private:
  void Line(std::string_view line);

  Logger logger_;
  const char* channel_;
  Matcher matcher_;
  bool matched_ = false;
  LineBuffer partial_;
};

// Follows the container's output to its end through `client`, relaying
// both streams. Returns the stream's error, or the standard output's pattern
// error, or the standard error's, or OK.
Status loadAndProcessLogs(const executeImage& step, EngineClient* client, const std::string& id);

}  // namespace qbk

#endif  // QUILLBECK_STEPS_OUTPUT_RELAY_H_
