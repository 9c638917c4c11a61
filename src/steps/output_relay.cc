#include "steps/output_relay.h"

#include "log/loggers.h"

namespace qbk {
namespace {

// The kept lines are shown where warnings are.
const Logger kTailStdout = ForLevelPrefix(0, "SOUT");
const Logger kTailStderr = ForLevelPrefix(0, "SERR");

}  // namespace

void OutputTail::Add(int stream, std::string_view line) {
  Kept& k = lines_[next_];
  next_ = (next_ + 1) % kLines;
  if (count_ < kLines) ++count_;
  k.stream = stream;
  size_t keep = line.size();
  if (keep > kLineBytes) {
    keep = kLineBytes;
    // Not in the middle of a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
  }
  k.text.assign(line.data(), keep);
  k.cut = line.size() - keep;
}

void OutputTail::Show() const {
  for (size_t i = 0; i < count_; ++i) {
    const Kept& k = lines_[(next_ + kLines - count_ + i) % kLines];
    const Logger& logger = k.stream == 2 ? kTailStderr : kTailStdout;
    if (k.cut == 0) {
      logger.Log(k.text);
    } else {
      logger.Log(k.text + " [+" + std::to_string(k.cut) + " bytes]");
    }
  }
}

void LineRelay::Line(std::string_view line) {
  batch_.Add(logger_, line);
  if (tail_ != nullptr) tail_->Add(stream_, line);
  if (matcher_ != nullptr && !matched_ && RE2::PartialMatch(line, *matcher_)) {
    matched_ = true;
    batch_.Flush();  // the lines before it come first
    Debug.Logf("Regex matched for %s", channel_);
  }
}

bool LineRelay::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      partial_.Append(bytes);
      batch_.Flush();
      return true;
    }
    if (partial_.empty()) {
      Line(TrimSpace(bytes.substr(0, nl)));
    } else {
      partial_.Append(bytes.substr(0, nl));
      Line(TrimSpace(partial_.view()));
      partial_.Clear();
    }
    bytes.remove_prefix(nl + 1);
  }
  batch_.Flush();
  return true;
}

void LineRelay::Finish() {
  // The end of the stream hands over what follows the last line feed; when
  // that is nothing, it is no line of the output to keep.
  OutputTail* tail = tail_;
  if (partial_.empty()) tail_ = nullptr;
  Line(partial_.view());
  tail_ = tail;
  partial_.Clear();
  batch_.Flush();
}

Status LineRelay::Outcome() const {
  if (matcher_ == nullptr || matched_) return Status::OK();
  return Errorf("Regex [%s] for %s not mached", matcher_->pattern().c_str(), channel_);
}

Status loadAndProcessLogs(const executeImage& step, EngineClient* client, const std::string& id,
                          OutputTail* tail) {
  LineRelay out(logStdout, "stdout", step.ExpectedStdoutMatcher, tail, 1);
  LineRelay err(logStderr, "stderr", step.ExpectedStderrMatcher, tail, 2);
  Status s = client->ContainerLogs(id, step.Config.Tty, &out, &err);
  if (!s.ok()) return s;
  out.Finish();
  err.Finish();
  s = out.Outcome();
  if (!s.ok()) return s;
  return err.Outcome();
}

}  // namespace qbk
