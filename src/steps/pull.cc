#include "steps/pull.h"

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "log/loggers.h"
#include "log/qlog.h"

namespace qbk {
namespace {

// A value longer than this is not a progress record.
constexpr size_t kMaxValue = 1 << 20;

const char* TypeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string serverOfRepo(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 3) return "";
  std::string server = parts[0];
  for (size_t i = 1; i + 2 < parts.size(); ++i) server += "/" + parts[i];
  return server;
}

bool HasTagOrDigest(const std::string& image) {
  if (image.find('@') != std::string::npos) return true;
  size_t slash = image.rfind('/');
  size_t colon = image.rfind(':');
  return colon != std::string::npos && (slash == std::string::npos || colon > slash);
}

std::string progress::Printed() const {
  return "{" + Status + " " + Progress + " {" + std::to_string(ProgressDetail.Current) + " " +
         std::to_string(ProgressDetail.Total) + "} " + ErrorMessage + "}";
}

void ProgressSink::Fault(const std::string& message) {
  Warn.Logf("Decode log message error: %s", message.c_str());
  draining_ = true;
  value_.clear();
}

void ProgressSink::Value(std::string_view text) {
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
      error = std::string("cannot read ") + TypeName(*it) + " as the text of member " + name;
    }
  };
  auto number_field = [&](const nlohmann::json& obj, const char* name, int64_t* out) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return;
    if (it->is_number_integer()) {
      *out = it->get<int64_t>();
    } else if (error.empty()) {
      error = std::string("cannot read ") + TypeName(*it) + " as the number of member " + name;
    }
  };
  if (!j.is_object()) {
    Warn.Logf("Decode log message error: cannot read %s as a progress record", TypeName(j));
    return;
  }
  text_field("status", &p.Status);
  auto detail = j.find("progressDetail");
  if (detail != j.end() && !detail->is_null()) {
    if (detail->is_object()) {
      number_field(*detail, "current", &p.ProgressDetail.Current);
      number_field(*detail, "total", &p.ProgressDetail.Total);
    } else if (error.empty()) {
      error = std::string("cannot read ") + TypeName(*detail) + " as member progressDetail";
    }
  }
  text_field("error", &p.ErrorMessage);
  if (!error.empty()) {
    Warn.Logf("Decode log message error: %s", error.c_str());
    return;
  }
  std::string printed = p.Printed();
  logProgress.Log(printed);
}

bool ProgressSink::Write(std::string_view bytes) {
  if (draining_) return true;  // the rest of a stream that stopped being JSON
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (depth_ == 0) {
      if (IsSpace(c)) continue;
      if (c == '{' || c == '[') {
        depth_ = 1;
        value_.assign(1, c);
        continue;
      }
      Fault(std::string("unexpected character '") + c + "' between progress records");
      return true;
    }
    value_.push_back(c);
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        Value(value_);
        value_.clear();
        if (draining_) return true;
      }
    }
    if (value_.size() > kMaxValue) {
      Fault("a progress record longer than 1 MiB");
      return true;
    }
  }
  return true;
}

void ProgressSink::Finish() {
  if (!draining_ && depth_ > 0) Fault("the progress stream ended inside a record");
}

Status pull(EngineClient* client, const std::string& image) {
  Credentials credentials;
  Status s = ForServer(serverOfRepo(image), &credentials);
  if (!s.ok()) return s;
  Debug.Logf("Pull Image [%s]", image.c_str());
  // Without a tag the engine pulls every tag of the repository.
  std::string reference = HasTagOrDigest(image) ? image : image + ":latest";
  ProgressSink progress;
  s = client->PullImage(reference, credentials.auth, &progress);
  progress.Finish();
  if (!s.ok()) {
    if (!credentials.found) {
      Warn.Logf("Pull may have failed due to missing authentication information in ~/.quillbeck");
    }
    return s;
  }
  return Status::OK();
}

}  // namespace qbk
