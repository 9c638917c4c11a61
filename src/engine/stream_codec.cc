#include "engine/stream_codec.h"

#include <nlohmann/json.hpp>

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

void ProgressErrorScanner::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    if (!skipping_) {
      if (partial_.size() + piece.size() > kMaxRecord) {
        skipping_ = true;
        partial_.clear();
      } else {
        partial_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    if (!skipping_) Record(partial_);
    partial_.clear();
    skipping_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

void ProgressErrorScanner::Finish() {
  if (!skipping_ && !partial_.empty()) Record(partial_);
  partial_.clear();
}

void ProgressErrorScanner::Record(std::string_view record) {
  while (!record.empty() && (record.back() == '\r' || record.back() == ' ')) {
    record.remove_suffix(1);
  }
  if (record.empty() || !error_.empty()) return;
  nlohmann::json j = nlohmann::json::parse(record, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return;
  auto detail = j.find("errorDetail");
  if (detail != j.end() && detail->is_object()) {
    auto message = detail->find("message");
    if (message != detail->end() && message->is_string() && !message->get<std::string>().empty()) {
      error_ = message->get<std::string>();
      return;
    }
  }
  auto error = j.find("error");
  if (error != j.end() && error->is_string() && !error->get<std::string>().empty()) {
    error_ = error->get<std::string>();
    return;
  }
  auto status = j.find("status");
  if (status != j.end() && status->is_string()) last_status_ = status->get<std::string>();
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
  }
  return Base64UrlEncode(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace qbk
