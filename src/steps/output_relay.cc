#include "steps/output_relay.h"

#include "log/loggers.h"

namespace qbk {
void LineRelay::Line(std::string_view line) {
  logger_.Log(line);
  if (matcher_ != nullptr && !matched_ && RE2::PartialMatch(line, *matcher_)) {
    matched_ = true;
    Debug.Logf("Regex matched for %s", channel_);
  }
}

bool LineRelay::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      partial_.Append(bytes);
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
  return true;
}

void LineRelay::Finish() {
  Line(partial_.view());
  partial_.Clear();
}

Status LineRelay::Outcome() const {
  if (matcher_ == nullptr || matched_) return Status::OK();
  return Errorf("Regex [%s] for %s not mached", matcher_->pattern().c_str(), channel_);
}

Status loadAndProcessLogs(const executeImage& step, EngineClient* client, const std::string& id) {
  LineRelay out(logStdout, "stdout", step.ExpectedStdoutMatcher);
  LineRelay err(logStderr, "stderr", step.ExpectedStderrMatcher);
  Status s = client->ContainerLogs(id, step.Config.Tty, &out, &err);
  if (!s.ok()) return s;
  out.Finish();
  err.Finish();
  s = out.Outcome();
  if (!s.ok()) return s;
  return err.Outcome();
}

}  // namespace qbk
