#include "steps/pull.h"

#include "auth/auth.h"
#include "log/loggers.h"
#include "log/qlog.h"
#include "util/image_name.h"

namespace qbk {

std::string progress::Printed() const {
  return "{" + Status + " " + Progress + " {" + std::to_string(ProgressDetail.Current) + " " +
         std::to_string(ProgressDetail.Total) + "} " + ErrorMessage + "}";
}

ProgressView::ProgressView(Kind kind)
    : kind_(kind), status_(kind == kPull ? "Pulling" : "Pushing") {}

void ProgressView::OnBroken(const std::string& why) {
  if (broken_) return;
  broken_ = true;
  if (kind_ == kPull) Warn.Logf("Decode log message error: %s", why.c_str());
}

void ProgressView::OnOddValue(const std::string& why) {
  if (broken_ || kind_ != kPull) return;
  Warn.Logf("Decode log message error: %s", why.c_str());
}

void ProgressView::OnRecord(const ProgressRecord& record) {
  if (broken_) return;
  progress p;
  p.Status = record.status;
  p.ProgressDetail.Current = record.current;
  p.ProgressDetail.Total = record.total;
  p.ErrorMessage = record.error;
  if (kind_ == kPull) logProgress.Log(p.Printed());
  if (status_.active()) status_.Record(record.id, p);
}

void TransferStatus::Update(const std::string& id, const progress& p) {
  // A pull's first record names the tag, not a layer; a push's first the
  // repository ("The push refers to ...", without an ID).
  const bool of_layer = !id.empty() && p.Status.rfind("Pulling from", 0) != 0;
  if (!of_layer) return;
  auto [it, added] = layers_.try_emplace(id);
  Layer& layer = it->second;
  if (added) ++totals_.layers;
  // The layer's part of the totals is taken out, and put back once changed.
  totals_.done -= layer.done ? 1 : 0;
  totals_.downloaded -= layer.downloaded ? 1 : 0;
  totals_.current -= layer.current;
  totals_.total -= layer.total;
  if (p.Status == "Downloading" || p.Status == "Pushing") {
    layer.current = p.ProgressDetail.Current;
    layer.total = p.ProgressDetail.Total;
  } else if (p.Status == "Download complete" || p.Status == "Extracting" ||
             p.Status == "Verifying Checksum") {
    layer.current = layer.total;
    layer.downloaded = true;
  } else if (p.Status == "Pull complete" || p.Status == "Already exists" || p.Status == "Pushed" ||
             p.Status == "Layer already exists") {
    layer.current = layer.total;
    layer.downloaded = true;
    layer.done = true;
  }
  totals_.done += layer.done ? 1 : 0;
  totals_.downloaded += layer.downloaded ? 1 : 0;
  totals_.current += layer.current;
  totals_.total += layer.total;
}

void TransferStatus::Record(const std::string& id, const progress& p) {
  Update(id, p);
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

Status pull(EngineClient* client, const CredentialSource& source, const std::string& image) {
  Credentials credentials;
  Status s = source.ForServer(serverOfRepo(image), &credentials);
  if (!s.ok()) return s;
  Debug.Logf("Pull Image [%s]", image.c_str());
  ProgressView progress;
  s = client->PullImage(WithDefaultTag(image), credentials.auth, &progress);
  if (s.IsInterrupted()) return s;
  if (!s.ok()) {
    if (!credentials.found) {
      Warn.Logf("Pull may have failed due to missing authentication information in ~/.quillbeck");
      Warn.Logf("%s", source.LookupHint(serverOfRepo(image)).c_str());
    }
    return s;
  }
  return Status::OK();
}

}  // namespace qbk
