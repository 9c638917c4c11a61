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
#include <vector>

#include "engine/engine_client.h"
#include "log/qlog.h"
#include "log/step_log.h"
#include "steps/matcher.h"
#include "util/line_buffer.h"

namespace qbk {

// The last lines of a container's output, across both streams in the order
// they arrived, to show when the step fails while its lines were not shown
// as they came (verbosity below 2). Memory stays bounded whatever the
// output: kLines lines of at most kLineBytes bytes each, reused.
class OutputTail {
 public:
  static constexpr size_t kLines = 20;
  static constexpr size_t kLineBytes = 512;

  // Keeps a line of standard output (stream 1) or standard error (2), the
  // same as shown and as it came.
  void Add(int stream, std::string_view line) { Add(stream, line, line.size(), line, line.size()); }
  // Keeps a line as the log shows it (trimmed), of `size` bytes given by
  // its first bytes, `head`: all of them, or at least kLineBytes + 1; and
  // the same line as it came, `raw_head` of `raw_size` bytes, without the
  // carriage return of a "\r\n" line end.
  void Add(int stream, std::string_view head, size_t size, std::string_view raw_head,
           size_t raw_size);
  // Logs the kept lines, oldest first, with their SOUT or SERR prefix at the
  // warning level (the tail loggers of `log`). A line that was cut ends
  // with " [+N bytes]".
  void Show(const StepLog& log) const;
  // The kept lines as they came, untrimmed (a compiler's caret line keeps
  // its column), oldest first, each after "SOUT " or "SERR ", cut as Show
  // cuts them.
  std::vector<std::string> Lines() const;

 private:
  // A line's first bytes, and how many were left out.
  struct Text {
    std::string text;
    size_t cut = 0;
    void Keep(std::string_view head, size_t size);
    std::string Marked() const;
  };
  struct Kept {
    int stream = 1;
    Text shown;
    Text raw;
  };
  Kept lines_[kLines];
  size_t next_ = 0;
  size_t count_ = 0;
};

// One stream: a sink that splits into lines, logs and checks them.
//
// A line is held whole while it is to be logged or searched; otherwise (the
// log is quiet and no pattern waits for a match) only what the tail keeps of
// it is held, so memory stays bounded whatever the output.
class LineRelay : public StreamSink {
 public:
  // Lines go to `logger`, and the note of a match to `debug`. `channel`
  // names the stream in messages: "stdout" or "stderr". `matcher` may be
  // null (no pattern).
  // `tail`, when not null, keeps the last lines as stream `stream` (1 or 2).
  LineRelay(const Logger& logger, const Logger& debug, const char* channel, Matcher matcher,
            OutputTail* tail = nullptr, int stream = 1)
      : logger_(logger),
        debug_(debug),
        channel_(channel),
        matcher_(std::move(matcher)),
        tail_(tail),
        stream_(stream) {}

  bool Write(std::string_view bytes) override;

  // The end of the stream: hands over the text after the last line feed,
  // untrimmed, even when it is empty.
  void Finish();

  // The stream was given up before its end (the step's time limit): hands
  // over the text after the last line feed as a line, untrimmed, when there
  // is any, so that what the step printed last is kept too.
  void GiveUp();

  // OK, or "Regex [PATTERN] for CHANNEL not mached" when the stream had a
  // pattern and no line matched it. Valid after Finish.
  Status Outcome() const;

 private:
  // A line as it came, and as the log shows it.
  void Line(std::string_view raw, std::string_view shown);
  // Whether lines beginning now are held whole.
  bool NeedsWholeLines() const { return logger_.Enabled() || (matcher_ != nullptr && !matched_); }
  // A piece of the line in progress, and the end of it.
  void Append(std::string_view piece);
  void EndLine(std::string_view piece);

  Logger logger_;
  Logger debug_;
  const char* channel_;
  Matcher matcher_;
  OutputTail* tail_;
  int stream_;
  LogBatch batch_;  // the lines of one chunk, written together
  bool matched_ = false;
  bool in_line_ = false;  // a line has begun and not ended
  bool bounded_ = false;  // the line in progress is summed up in `summary_`
  LineBuffer partial_;
  BoundedLine summary_;
};

// Follows the output of container `id` to its end through `client`
// (`tty`: the container has a terminal, so one stream), relaying both
// streams to `log` (SOUT, SERR), checking them against the patterns (null: none) and keeping
// their last lines in `tail`, if not null. Returns the stream's error, or
// the standard output's pattern error, or the standard error's, or OK. Sets
// *ended, if not null, when the stream reached its end (so the container has
// stopped), whatever the patterns' outcome. Given up at the step's time
// limit, the text after each stream's last line feed is relayed as a line.
Status loadAndProcessLogs(EngineClient* client, const std::string& id, bool tty,
                          const Matcher& stdout_matcher, const Matcher& stderr_matcher,
                          const StepLog& log, OutputTail* tail = nullptr, bool* ended = nullptr);

}  // namespace qbk

#endif  // QUILLBECK_STEPS_OUTPUT_RELAY_H_
