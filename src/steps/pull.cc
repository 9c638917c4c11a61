#include "steps/pull.h"

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "engine/container_config_json.h"
#include "log/loggers.h"
#include "log/qlog.h"
#include "util/image_name.h"

namespace qbk {

std::string progress::Printed() const {
  return "{" + Status + " " + Progress + " {" + std::to_string(ProgressDetail.Current) + " " +
         std::to_string(ProgressDetail.Total) + "} " + ErrorMessage + "}";
}

void ProgressSink::Fault(const std::string& message) {
  if (kind_ == kPull) Warn.Logf("Decode log message error: %s", message.c_str());
  draining_ = true;
}

void ProgressSink::Value(std::string_view text) {
  if (kind_ == kPush && !status_.active()) return;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    Fault("invalid JSON value in the progress stream");
    return;
  }
  progress p;
  std::string error;
  auto text_field = [&](const char* name, std::string* out) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return;
    if (it->is_string()) {
      *out = it->get<std::string>();
    } else if (error.empty()) {
      error = std::string("cannot read ") + JsonTypeName(*it) + " as the text of member " + name;
    }
  };
  auto number_field = [&](const nlohmann::json& obj, const char* name, int64_t* out) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return;
    if (it->is_number_integer()) {
      *out = it->get<int64_t>();
    } else if (error.empty()) {
      error = std::string("cannot read ") + JsonTypeName(*it) + " as the number of member " + name;
    }
  };
  if (!j.is_object()) {
    if (kind_ == kPull) {
      Warn.Logf("Decode log message error: cannot read %s as a progress record", JsonTypeName(j));
    }
    return;
  }
  text_field("status", &p.Status);
  auto detail = j.find("progressDetail");
  if (detail != j.end() && !detail->is_null()) {
    if (detail->is_object()) {
      number_field(*detail, "current", &p.ProgressDetail.Current);
      number_field(*detail, "total", &p.ProgressDetail.Total);
    } else if (error.empty()) {
      error = std::string("cannot read ") + JsonTypeName(*detail) + " as member progressDetail";
    }
  }
  text_field("error", &p.ErrorMessage);
  if (!error.empty()) {
    if (kind_ == kPull) Warn.Logf("Decode log message error: %s", error.c_str());
    return;
  }
  if (kind_ == kPull) {
    std::string printed = p.Printed();
    logProgress.Log(printed);
  }
  if (status_.active()) {
    std::string id;
    text_field("id", &id);
    status_.Record(id, p);
  }
}

void TransferStatus::Record(const std::string& id, const progress& p) {
  // A pull's first record names the tag, not a layer; a push's first the
  // repository ("The push refers to ...", without an ID).
  const bool of_layer = !id.empty() && p.Status.rfind("Pulling from", 0) != 0;
  if (of_layer) {
    Layer& layer = layers_[id];
    if (p.Status == "Downloading" || p.Status == "Pushing") {
      layer.current = p.ProgressDetail.Current;
      layer.total = p.ProgressDetail.Total;
    } else if (p.Status == "Download complete" || p.Status == "Extracting" ||
               p.Status == "Verifying Checksum") {
      layer.current = layer.total;
      layer.downloaded = true;
    } else if (p.Status == "Pull complete" || p.Status == "Already exists" ||
               p.Status == "Pushed" || p.Status == "Layer already exists") {
      layer.current = layer.total;
      layer.downloaded = true;
      layer.done = true;
    }
  }
  // Before the first layer, wait a second: an engine whose records name no
  // layers (Podman) then shows the time.
  if (layers_.empty() && line_.Seconds() < 1) return;
  int done = 0, downloaded = 0;
  int64_t current = 0;
  for (const auto& [name, layer] : layers_) {
    done += layer.done ? 1 : 0;
    downloaded += layer.downloaded ? 1 : 0;
    current += layer.current;
  }
  // A layer done or downloaded is shown at once; bytes at the line's pace.
  const int64_t counts = int64_t{done} << 32 | downloaded;
  if (counts == counts_shown_ && !line_.Due()) return;
  if (!line_.active()) return;
  counts_shown_ = counts;
  line_.Show(Text(verb_, layers_, line_.Seconds(), line_.Rate(current)));
}

std::string TransferStatus::Text(const char* verb, const std::map<std::string, Layer>& layers,
                                 double seconds, const std::string& rate) {
  if (layers.empty()) {
    // Records without layers (Podman's): the time is all there is to show.
    return std::string(verb) + ": " + std::to_string(static_cast<int>(seconds)) + " s";
  }
  int done = 0;
  bool all_downloaded = true;
  int64_t current = 0, total = 0;
  for (const auto& [name, layer] : layers) {
    done += layer.done ? 1 : 0;
    all_downloaded = all_downloaded && layer.downloaded;
    current += layer.current;
    total += layer.total;
  }
  std::string count = std::to_string(done) + "/" + std::to_string(layers.size()) + " layers";
  if (all_downloaded && done < static_cast<int>(layers.size()) &&
      std::string_view(verb) == "Pulling") {
    // The bytes are all here; the engine unpacks them, at no rate to show.
    return "Extracting: " + count + ", " + HumanBytes(total);
  }
  if (total == 0) return std::string(verb) + ": " + count;
  return std::string(verb) + ": " + count + ", " + HumanBytes(current) + " of " +
         HumanBytes(total) + ", " + rate;
}

ProgressSink::ProgressSink(Kind kind)
    : kind_(kind),
      splitter_(JsonValueSplitter::OnFault::kStop,
                [this](std::string_view value) {
                  Value(value);
                  return !draining_;
                }),
      status_(kind == kPull ? "Pulling" : "Pushing") {}

bool ProgressSink::Write(std::string_view bytes) {
  if (draining_) return true;  // the rest of a stream that stopped being JSON
  if (!splitter_.Feed(bytes) && !draining_) Fault(splitter_.error());
  return true;
}

void ProgressSink::Finish() {
  if (!draining_) {
    splitter_.Finish();
    if (!splitter_.error().empty()) return Fault(splitter_.error());
  }
  if (!draining_ && splitter_.InsideValue()) Fault("the progress stream ended inside a record");
}

Status pull(EngineClient* client, const CredentialSource& source, const std::string& image) {
  Credentials credentials;
  Status s = source.ForServer(serverOfRepo(image), &credentials);
  if (!s.ok()) return s;
  Debug.Logf("Pull Image [%s]", image.c_str());
  ProgressSink progress;
  s = client->PullImage(WithDefaultTag(image), credentials.auth, &progress);
  progress.Finish();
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
