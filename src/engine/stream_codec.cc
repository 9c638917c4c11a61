#include "engine/stream_codec.h"

#include <nlohmann/json.hpp>

#include "engine/container_config_json.h"

namespace qbk {

bool Demultiplexer::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (payload_left_ == 0) {
      size_t take = std::min(bytes.size(), sizeof(header_) - header_len_);
      std::copy(bytes.begin(), bytes.begin() + take, header_ + header_len_);
      header_len_ += take;
      bytes.remove_prefix(take);
      if (header_len_ < sizeof(header_)) return true;
      header_len_ = 0;
      switch (header_[0]) {
        case 0:  // standard input echoed back; not ours to show
        case 1:
          current_ = header_[0] == 1 ? out_ : nullptr;
          break;
        case 2:
          current_ = err_;
          break;
        default:
          error_ = "malformed frame in the container's output stream (type " +
                   std::to_string(header_[0]) + ")";
          return false;
      }
      payload_left_ = (uint32_t{header_[4]} << 24) | (uint32_t{header_[5]} << 16) |
                      (uint32_t{header_[6]} << 8) | uint32_t{header_[7]};
      continue;
    }
    size_t take = std::min<size_t>(bytes.size(), payload_left_);
    if (current_ != nullptr && !current_->Write(bytes.substr(0, take))) {
      error_ = "the container's output was not taken";
      return false;
    }
    payload_left_ -= static_cast<uint32_t>(take);
    bytes.remove_prefix(take);
  }
  return true;
}

void JsonValueSplitter::Fault(const std::string& message) {
  value_.clear();
  depth_ = 0;
  in_string_ = escaped_ = bare_ = top_string_ = false;
  skip_line_ = true;
  on_fault_(message);
}

void JsonValueSplitter::EmitBare() {
  bare_ = false;
  if (value_[0] >= 'a' && value_[0] <= 'z' && value_ != "true" && value_ != "false" &&
      value_ != "null") {
    char first = value_[0];
    return Fault(std::string("unexpected character '") + first + "' between progress records");
  }
  EmitValue();
}

void JsonValueSplitter::EmitValue() {
  on_value_(value_);
  value_.clear();
}

void JsonValueSplitter::Finish() {
  if (bare_) EmitBare();
}

void JsonValueSplitter::Feed(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (skip_line_) {
      if (c == '\n') skip_line_ = false;
      continue;
    }
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (bare_) {
      // A number or literal ends at white space or where another value begins.
      if (space || c == '{' || c == '[' || c == '"') {
        EmitBare();
        --i;  // look at this byte again: between values, or where a fault skips to
        continue;
      }
      value_.push_back(c);
      if (value_.size() > kMaxValue) Fault("a progress record longer than 1 MiB");
      continue;
    }
    if (top_string_) {
      value_.push_back(c);
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        top_string_ = false;
        EmitValue();
      }
      if (value_.size() > kMaxValue) Fault("a progress record longer than 1 MiB");
      continue;
    }
    if (depth_ == 0) {
      if (space) continue;
      if (c == '"') {
        top_string_ = true;
        value_.assign(1, c);
        continue;
      }
      if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
        bare_ = true;
        value_.assign(1, c);
        continue;
      }
      if (c != '{' && c != '[') {
        Fault(std::string("unexpected character '") + c + "' between progress records");
        continue;
      }
      depth_ = 1;
      value_.assign(1, c);
      continue;
    }
    // Copy the run of bytes that cannot change the nesting in one go.
    size_t run = i;
    while (run < bytes.size() && !escaped_ &&
           std::string_view("\"\\{}[]").find(bytes[run]) == std::string_view::npos) {
      ++run;
    }
    if (run > i) {
      value_.append(bytes.data() + i, run - i);
      i = run - 1;
    } else {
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
        if (--depth_ == 0) EmitValue();
      }
    }
    if (value_.size() > kMaxValue) Fault("a progress record longer than 1 MiB");
  }
}

ProgressDecoder::ProgressDecoder(ProgressObserver* observer)
    : observer_(observer),
      splitter_([this](std::string_view value) { Value(value); },
                [this](const std::string& why) { Broken(why); }) {}

void ProgressDecoder::Feed(std::string_view bytes) { splitter_.Feed(bytes); }

void ProgressDecoder::Finish() {
  splitter_.Finish();
  if (splitter_.InsideValue()) Broken("the progress stream ended inside a record");
}

void ProgressDecoder::Broken(const std::string& why) {
  if (observer_ != nullptr) observer_->OnBroken(why);
}

namespace {

// The first error of an error record, if `j` (an object) is one.
std::string ErrorOfRecord(const nlohmann::json& j) {
  auto detail = j.find("errorDetail");
  if (detail != j.end() && detail->is_object()) {
    auto message = detail->find("message");
    if (message != detail->end() && message->is_string() && !message->get<std::string>().empty()) {
      return message->get<std::string>();
    }
  }
  auto error = j.find("error");
  if (error != j.end() && error->is_string()) return error->get<std::string>();
  return "";
}

// Decodes `j` (an object) into *record; returns the first member of the
// wrong type as a message, or "".
std::string DecodeRecord(const nlohmann::json& j, ProgressRecord* record) {
  std::string error;
  auto text = [&](const char* name, std::string* out) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return;
    if (it->is_string()) {
      *out = it->get<std::string>();
    } else if (error.empty()) {
      error = std::string("cannot read ") + JsonTypeName(*it) + " as the text of member " + name;
    }
  };
  auto number = [&](const nlohmann::json& obj, const char* name, int64_t* out) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return;
    if (it->is_number_integer()) {
      *out = it->get<int64_t>();
    } else if (error.empty()) {
      error = std::string("cannot read ") + JsonTypeName(*it) + " as the number of member " + name;
    }
  };
  text("status", &record->status);
  auto detail = j.find("progressDetail");
  if (detail != j.end() && !detail->is_null()) {
    if (detail->is_object()) {
      number(*detail, "current", &record->current);
      number(*detail, "total", &record->total);
    } else if (error.empty()) {
      error = std::string("cannot read ") + JsonTypeName(*detail) + " as member progressDetail";
    }
  }
  text("error", &record->error);
  auto id = j.find("id");
  if (id != j.end() && id->is_string()) record->id = id->get<std::string>();
  return error;
}

}  // namespace

void ProgressDecoder::Value(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Broken("invalid JSON value in the progress stream");
  if (!j.is_object()) {
    if (observer_ != nullptr) {
      observer_->OnOddValue(std::string("cannot read ") + JsonTypeName(j) +
                            " as a progress record");
    }
    return;
  }
  if (error_.empty()) {
    error_ = ErrorOfRecord(j);
    auto status = j.find("status");
    if (error_.empty() && status != j.end() && status->is_string()) {
      last_status_ = status->get<std::string>();
    }
  }
  if (observer_ == nullptr) return;
  ProgressRecord record;
  std::string odd = DecodeRecord(j, &record);
  if (odd.empty()) {
    observer_->OnRecord(record);
  } else {
    observer_->OnOddValue(odd);
  }
}

bool Base64Decode(std::string_view in, std::string* out) {
  out->clear();
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+' || c == '-')
      v = 62;
    else if (c == '/' || c == '_')
      v = 63;
    else if (c == '=')
      break;
    else
      return false;
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return true;
}

std::string Base64UrlEncode(std::string_view data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{static_cast<unsigned char>(data[i])} << 16) |
                 (uint32_t{static_cast<unsigned char>(data[i + 1])} << 8) |
                 uint32_t{static_cast<unsigned char>(data[i + 2])};
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{static_cast<unsigned char>(data[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<unsigned char>(data[i + 1])} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string RegistryAuthHeaderValue(const RegistryAuth& auth) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!auth.empty()) {
    j["username"] = auth.username;
    j["password"] = auth.password;
    j["email"] = auth.email;
    j["serveraddress"] = auth.serveraddress;
    if (!auth.identitytoken.empty()) j["identitytoken"] = auth.identitytoken;
  }
  return Base64UrlEncode(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace qbk
