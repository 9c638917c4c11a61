#include "steps/transfer_status.h"

#include "log/qlog.h"

namespace qbk {

std::string Printed(const ProgressRecord& r) {
  return "{" + r.status + "  {" + std::to_string(r.current) + " " + std::to_string(r.total) + "} " +
         r.error + "}";
}

ProgressView::ProgressView(const StepLog& log, Kind kind)
    : kind_(kind),
      progress_(log.progress()),
      warn_(log.warn()),
      status_(kind == kPull ? "Pulling" : "Pushing") {}

void ProgressView::OnBroken(const std::string& why) {
  if (broken_) return;
  broken_ = true;
  if (kind_ == kPull) warn_.Logf("Decode log message error: %s", why.c_str());
}

void ProgressView::OnOddValue(const std::string& why) {
  if (broken_ || kind_ != kPull) return;
  warn_.Logf("Decode log message error: %s", why.c_str());
}

void ProgressView::OnRecord(const ProgressRecord& record) {
  if (broken_) return;
  if (kind_ == kPull) progress_.Log(Printed(record));
  if (status_.active()) status_.Record(record);
}

void TransferStatus::Update(const ProgressRecord& p) {
  // A pull's first record names the tag, not a layer; a push's first the
  // repository ("The push refers to ...", without an ID).
  const bool of_layer = !p.id.empty() && p.status.rfind("Pulling from", 0) != 0;
  if (!of_layer) return;
  auto [it, added] = layers_.try_emplace(p.id);
  Layer& layer = it->second;
  if (added) ++totals_.layers;
  // The layer's part of the totals is taken out, and put back once changed.
  totals_.done -= layer.done ? 1 : 0;
  totals_.downloaded -= layer.downloaded ? 1 : 0;
  totals_.current -= layer.current;
  totals_.total -= layer.total;
  if (p.status == "Downloading" || p.status == "Pushing") {
    layer.current = p.current;
    layer.total = p.total;
  } else if (p.status == "Download complete" || p.status == "Extracting" ||
             p.status == "Verifying Checksum") {
    layer.current = layer.total;
    layer.downloaded = true;
  } else if (p.status == "Pull complete" || p.status == "Already exists" || p.status == "Pushed" ||
             p.status == "Layer already exists") {
    layer.current = layer.total;
    layer.downloaded = true;
    layer.done = true;
  }
  totals_.done += layer.done ? 1 : 0;
  totals_.downloaded += layer.downloaded ? 1 : 0;
  totals_.current += layer.current;
  totals_.total += layer.total;
}

void TransferStatus::Record(const ProgressRecord& record) {
  Update(record);
  // Before the first layer, wait a second: an engine whose records name no
  // layers (Podman) then shows the time.
  if (layers_.empty() && line_.Seconds() < 1) return;
  // A layer done or downloaded is shown at once; bytes at the line's pace.
  const int64_t counts = static_cast<int64_t>(totals_.done) << 32 | totals_.downloaded;
  if (counts == counts_shown_ && !line_.Due()) return;
  if (!line_.active()) return;
  counts_shown_ = counts;
  line_.Show(Text(verb_, totals_, line_.Seconds(), line_.Rate(totals_.current)));
}

TransferStatus::Totals TransferStatus::Sum(const std::map<std::string, Layer>& layers) {
  Totals t;
  t.layers = layers.size();
  for (const auto& [name, layer] : layers) {
    t.done += layer.done ? 1 : 0;
    t.downloaded += layer.downloaded ? 1 : 0;
    t.current += layer.current;
    t.total += layer.total;
  }
  return t;
}

std::string TransferStatus::Text(const char* verb, const Totals& t, double seconds,
                                 const std::string& rate) {
  if (t.layers == 0) {
    // Records without layers (Podman's): the time is all there is to show.
    return std::string(verb) + ": " + std::to_string(static_cast<int>(seconds)) + " s";
  }
  std::string count = std::to_string(t.done) + "/" + std::to_string(t.layers) + " layers";
  if (t.downloaded == t.layers && t.done < t.layers && std::string_view(verb) == "Pulling") {
    // The bytes are all here; the engine unpacks them, at no rate to show.
    return "Extracting: " + count + ", " + HumanBytes(t.total);
  }
  if (t.total == 0) return std::string(verb) + ": " + count;
  return std::string(verb) + ": " + count + ", " + HumanBytes(t.current) + " of " +
         HumanBytes(t.total) + ", " + rate;
}

}  // namespace qbk
