/*
 * Splits a container's output into lines, logs them, searches them for a pattern and keeps the
 * last ones in a ring. The engine client calls Write with chunks; Append collects a line that
 * spans chunks, EndLine completes it, and Line logs, stores and matches it. When neither the log
 * nor a pattern needs the entire line, a bounded summary goes to the tail instead. Both relays of
 * loadAndProcessLogs share one OutputTail, and Finish must run before Outcome, since the text
 * after the last line feed can still match.
 */
#include "steps/output_relay.h"

#include "util/interrupt.h"
#include "util/strings.h"

namespace qbk {

void OutputTail::Text::Keep(std::string_view head, size_t size) {
  size_t keep = size;
  if (keep > kLineBytes) {
    // head[512] is read below, so a longer line needs a head of at least 513 bytes. For 511 bytes,
    // a two-byte character and one more, keep steps back from 512 to 511 and cut is 3.
    keep = kLineBytes;
    // Not in the middle of a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(head[keep]) & 0xC0) == 0x80) --keep;
  }
  text.assign(head.data(), keep);
  cut = size - keep;
}

std::string OutputTail::Text::Marked() const {
  return cut == 0 ? text : text + " [+" + std::to_string(cut) + " bytes]";
}

void OutputTail::Add(int stream, std::string_view head, size_t size, std::string_view raw_head,
                     size_t raw_size) {
  // Overwrites the oldest line once all slots are used.
  Kept& k = lines_[next_];
  next_ = (next_ + 1) % kLines;
  if (count_ < kLines) ++count_;
  k.stream = stream;
  k.shown.Keep(head, size);
  // A "\r\n" line end is a line end, where the line is known whole.
  if (raw_size == raw_head.size() && !raw_head.empty() && raw_head.back() == '\r') {
    raw_head.remove_suffix(1);
    --raw_size;
  }
  k.raw.Keep(raw_head, raw_size);
}

void OutputTail::Show(const StepLog& log) const {
  for (size_t i = 0; i < count_; ++i) {
    // Counts back from next_ to the oldest line; adding kLines first keeps the unsigned sum from
    // wrapping. With 3 lines kept, next_ is 3 and i = 0 gives 20 % 20, slot 0.
    const Kept& k = lines_[(next_ + kLines - count_ + i) % kLines];
    const Logger& logger = k.stream == 2 ? log.tail_err() : log.tail_out();
    logger.Log(k.shown.Marked());
  }
}

std::vector<std::string> OutputTail::Lines() const {
  std::vector<std::string> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) {
    const Kept& k = lines_[(next_ + kLines - count_ + i) % kLines];
    out.push_back((k.stream == 2 ? "SERR " : "SOUT ") + k.raw.Marked());
  }
  return out;
}

void LineRelay::Line(std::string_view raw, std::string_view line) {
  batch_.Add(logger_, line);
  if (tail_ != nullptr) tail_->Add(stream_, line, line.size(), raw, raw.size());
  // Patterns see each byte that is not UTF-8 as U+FFFD; the log gets the
  // line as it came.
  std::string scratch;
  if (matcher_ && !matched_ && matcher_.PartialMatch(ValidUtf8(line, &scratch))) {
    matched_ = true;
    batch_.Flush();  // the lines before it come first
    debug_.Logf("Regex matched for %s", channel_);
  }
}

void LineRelay::Append(std::string_view piece) {
  // Decided once per line, so that its pieces all go to the same buffer.
  if (!in_line_) {
    in_line_ = true;
    bounded_ = !NeedsWholeLines();
  }
  if (bounded_) {
    summary_.Append(piece);
  } else {
    partial_.Append(piece);
  }
}

void LineRelay::EndLine(std::string_view piece) {
  if (!in_line_) {
    Line(piece, TrimSpace(piece));  // the whole line in one piece: no copy
    return;
  }
  in_line_ = false;
  if (bounded_) {
    summary_.Append(piece);
    if (tail_ != nullptr) {
      tail_->Add(stream_, summary_.TrimmedHead(), summary_.TrimmedSize(), summary_.RawHead(),
                 summary_.RawSize());
    }
    summary_.Clear();
    return;
  }
  partial_.Append(piece);
  Line(partial_.view(), TrimSpace(partial_.view()));
  partial_.Clear();
}

bool LineRelay::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      Append(bytes);
      break;
    }
    EndLine(bytes.substr(0, nl));
    bytes.remove_prefix(nl + 1);
  }
  batch_.Flush();
  return true;
}

void LineRelay::Finish() {
  // The end of the stream hands over what follows the last line feed,
  // untrimmed; when that is nothing, it is no line of the output to keep.
  if (!in_line_) {
    // With the tail set aside, the empty last line is still logged and can match a pattern such as
    // "^$", but takes no slot among the kept lines.
    OutputTail* tail = tail_;
    tail_ = nullptr;
    Line("", "");
    tail_ = tail;
  } else if (bounded_) {
    if (tail_ != nullptr) {
      tail_->Add(stream_, summary_.RawHead(), summary_.RawSize(), summary_.RawHead(),
                 summary_.RawSize());
    }
    summary_.Clear();
  } else {
    Line(partial_.view(), partial_.view());
    partial_.Clear();
  }
  in_line_ = false;
  batch_.Flush();
}

void LineRelay::GiveUp() {
  if (in_line_) Finish();
}

Status LineRelay::Outcome() const {
  if (matcher_ == nullptr || matched_) return Status::OK();
  return Errorf("Regex [%s] for %s not mached", matcher_.pattern().c_str(), channel_);
}

Status loadAndProcessLogs(EngineClient* client, const std::string& id, bool tty,
                          const Matcher& stdout_matcher, const Matcher& stderr_matcher,
                          const StepLog& log, OutputTail* tail, bool* ended) {
  LineRelay out(log.out(), log.debug(), "stdout", stdout_matcher, tail, 1);
  LineRelay err(log.err(), log.debug(), "stderr", stderr_matcher, tail, 2);
  Status s = client->ContainerLogs(id, tty, &out, &err);
  // At the time limit unfinished lines are handed over; on other errors they are dropped.
  if (s.IsInterrupted() && DeadlinePassed()) {
    out.GiveUp();
    err.GiveUp();
  }
  if (!s.ok()) return s;
  if (ended != nullptr) *ended = true;
  // Both streams finish before either outcome is read, so a missing stdout pattern does not hide
  // the last stderr text.
  out.Finish();
  err.Finish();
  s = out.Outcome();
  if (!s.ok()) return s;
  return err.Outcome();
}

}  // namespace qbk
