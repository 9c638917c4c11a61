/*
 * Decodes what the engine streams back, in pieces cut at any byte, and encodes the credentials
 * sent to it. Demultiplexer splits container output into two sinks by frame headers. Progress
 * bytes go through ProgressDecoder::Feed to JsonValueSplitter, which finds where each JSON value
 * ends and calls back into Value, Broken or Oversize; these keep the first error, the first break
 * and the last status, and tell the observer if there is one. Partial input stays in members
 * between calls, so Finish has to follow the last Feed. The remaining functions are stateless
 * helpers for Base64, registry credentials and "not found" messages.
 */
#include "engine/stream_codec.h"

#include <nlohmann/json.hpp>

#include "engine/container_config_json.h"
#include "util/strings.h"

namespace qbk {

// Alternates between two states: with payload_left_ at 0 it gathers a header, otherwise it passes
// on payload. The header bytes 1 0 0 0 0 0 0 5 send the next five bytes to out_. True means only
// that nothing was wrong so far; the input may have stopped inside a frame.
bool Demultiplexer::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (payload_left_ == 0) {
      size_t take = std::min(bytes.size(), sizeof(header_) - header_len_);
      std::copy(bytes.begin(), bytes.begin() + take, header_ + header_len_);
      header_len_ += take;
      bytes.remove_prefix(take);
      // The header is still incomplete; header_len_ remembers how much is there, and the next call
      // goes on from it.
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
      // The length is big-endian: the bytes 0 0 1 2 give 258. A length of 0 leaves payload_left_
      // at 0, so the next byte starts a new header.
      payload_left_ = (uint32_t{header_[4]} << 24) | (uint32_t{header_[5]} << 16) |
                      (uint32_t{header_[6]} << 8) | uint32_t{header_[7]};
      continue;
    }
    size_t take = std::min<size_t>(bytes.size(), payload_left_);
    // With no sink the payload is still counted and dropped, since the next header can only be
    // found by stepping over it. When a sink refuses, the position is not advanced, so the stream
    // can't be continued after false.
    if (current_ != nullptr && !current_->Write(bytes.substr(0, take))) {
      error_ = "the container's output was not taken";
      return false;
    }
    payload_left_ -= static_cast<uint32_t>(take);
    bytes.remove_prefix(take);
  }
  return true;
}

// Drops the value in progress and ignores input up to the next newline, where a new record can
// begin. The callback comes last, when the state is already consistent.
void JsonValueSplitter::Fault(const std::string& message) {
  value_.clear();
  depth_ = 0;
  in_string_ = escaped_ = bare_ = top_string_ = oversize_ = false;
  skip_line_ = true;
  on_fault_(message);
}

// Collects a value up to kMaxValue bytes. The piece that would pass the limit fills it up exactly:
// with 6 bytes of room, a piece of 10 adds 6. That prefix is reported once, its memory released,
// and the rest of the value dropped while Feed goes on looking for its end.
void JsonValueSplitter::Append(std::string_view bytes) {
  if (oversize_) return;
  if (value_.size() + bytes.size() <= kMaxValue) {
    value_.append(bytes);
    return;
  }
  value_.append(bytes.substr(0, kMaxValue - value_.size()));
  oversize_ = true;
  on_oversize_(value_);
  value_.clear();
  value_.shrink_to_fit();
}

void JsonValueSplitter::EmitBare() {
  bare_ = false;
  // oversize_ is tested first because value_ is then empty and has no first byte. A word other
  // than the three JSON literals is a fault; something that starts like a number, such as 12ab, is
  // left to the JSON parser.
  if (!oversize_ && value_[0] >= 'a' && value_[0] <= 'z' && value_ != "true" && value_ != "false" &&
      value_ != "null") {
    char first = value_[0];
    return Fault(std::string("unexpected character '") + first + "' between progress records");
  }
  EmitValue();
}

void JsonValueSplitter::EmitValue() {
  // An oversized value was already reported by Append, so only its flag is reset. The callback
  // sees value_ itself, which is cleared right afterwards, so it must copy what it wants to keep.
  if (!oversize_) on_value_(value_);
  oversize_ = false;
  value_.clear();
}

void JsonValueSplitter::Finish() {
  // A number or literal has no closing mark, so a final 42 without a newline is known to be
  // complete only here.
  if (bare_) EmitBare();
}

void JsonValueSplitter::Feed(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    // The states are tested in a fixed order: skipping after a fault, a bare value, a string
    // outside any object, between values, and last inside an object or list.
    if (skip_line_) {
      if (c == '\n') skip_line_ = false;
      continue;
    }
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (bare_) {
      // A number or literal ends at white space or where another value begins.
      if (space || c == '{' || c == '[' || c == '"') {
        // In 12{"a":1} the brace ends the 12 and also opens the next value, so it has to be seen
        // twice. If i is 0, the unsigned decrement wraps and the loop's increment brings it back
        // to 0.
        EmitBare();
        --i;  // look at this byte again: between values, or where a fault skips to
        continue;
      }
      Append(std::string_view(&c, 1));
      continue;
    }
    if (top_string_) {
      Append(std::string_view(&c, 1));
      // The byte after a backslash is taken as plain text, so the inner quote of "a\"b" does not
      // end the string.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        top_string_ = false;
        EmitValue();
      }
      continue;
    }
    if (depth_ == 0) {
      if (space) continue;
      if (c == '"') {
        top_string_ = true;
        value_.assign(1, c);
        continue;
      }
      // Any lower-case letter may begin true, false or null; EmitBare decides once the whole word
      // is there. Other stray bytes, such as a closing brace or a capital, fault at once.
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
    // The run stops at quotes, backslashes and brackets even inside a string, where the code below
    // then appends them without counting: the brace in {"id":"a}"} leaves depth_ at 1. After a
    // backslash no run is taken, as the next byte must go through the branch that clears escaped_.
    while (run < bytes.size() && !escaped_ &&
           std::string_view("\"\\{}[]").find(bytes[run]) == std::string_view::npos) {
      ++run;
    }
    if (run > i) {
      Append(bytes.substr(i, run - i));
      // The loop's own increment then lands on the byte that ended the run.
      i = run - 1;
    } else {
      Append(std::string_view(&c, 1));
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
        // Only the depth is counted, not the kind of bracket, so {] ends a value too and is
        // refused later by the JSON parser.
        if (--depth_ == 0) EmitValue();
      }
    }
  }
}

// The callbacks capture this, so the decoder has to stay at its address for as long as splitter_
// may call them. A null observer is allowed.
ProgressDecoder::ProgressDecoder(ProgressObserver* observer)
    : observer_(observer),
      splitter_([this](std::string_view value) { Value(value); },
                [this](const std::string& why) { Broken(why); },
                [this](std::string_view prefix) { Oversize(prefix); }) {}

void ProgressDecoder::Feed(std::string_view bytes) { splitter_.Feed(bytes); }

void ProgressDecoder::Finish() {
  // The splitter goes first: it hands over a last bare value, which would otherwise still be
  // pending when InsideValue is asked.
  splitter_.Finish();
  if (splitter_.InsideValue()) Broken("the progress stream ended inside a record");
}

void ProgressDecoder::Broken(const std::string& why) {
  // The first reason is kept for the result, while the observer hears of each one.
  if (broken_.empty()) broken_ = "the engine's progress stream could not be read: " + why;
  if (observer_ != nullptr) observer_->OnBroken(why);
}

void ProgressDecoder::SetError(std::string message) {
  // The first error wins. An empty message is replaced, so a recorded error has a text to show.
  if (has_error_) return;
  has_error_ = true;
  error_ = message.empty() ? "the engine reported an error without a message" : std::move(message);
}

namespace {

const char kTooLong[] = "a progress record longer than 1 MiB";

// Whether `j` (an object) is an error record, and its message: that of
// "errorDetail", else "error".
bool ErrorOfRecord(const nlohmann::json& j, std::string* message) {
  // *message must be empty on entry, since "error" is used only if it still is.
  // {"errorDetail":{},"error":"denied"} gives "denied"; an empty errorDetail alone is still an
  // error, without a text.
  bool is_error = false;
  auto detail = j.find("errorDetail");
  if (detail != j.end() && detail->is_object()) {
    is_error = true;
    auto text = detail->find("message");
    if (text != detail->end() && text->is_string()) *message = text->get<std::string>();
  }
  auto error = j.find("error");
  if (error != j.end() && error->is_string()) {
    is_error = true;
    if (message->empty()) *message = error->get<std::string>();
  }
  return is_error;
}

// The text of the JSON string whose contents begin `literal` (after its
// opening quote), up to its closing quote or, where `literal` ends before
// it, cut there and marked so. At most `limit` bytes of the contents are
// read. Invalid UTF-8 becomes U+FFFD.
std::string StringOfCutLiteral(std::string_view literal, size_t limit) {
  size_t end = 0;
  bool closed = false;
  while (end < literal.size() && end < limit) {
    if (literal[end] == '"') {
      closed = true;
      break;
    }
    // An escape is taken whole or not at all.
    size_t len = 1;
    if (literal[end] == '\\') len = end + 1 < literal.size() && literal[end + 1] == 'u' ? 6 : 2;
    if (end + len > literal.size() || end + len > limit) break;
    end += len;
  }
  std::string_view body = literal.substr(0, end);
  std::string scratch;
  // The cut may also fall inside a multi-byte character, so the bytes are made valid before the
  // parser, which refuses bad UTF-8, resolves the escapes. If it still refuses the text, the
  // escapes stay as written.
  std::string_view valid = ValidUtf8(body, &scratch);
  nlohmann::json j = nlohmann::json::parse("\"" + std::string(valid) + "\"", nullptr, false);
  std::string text = j.is_string() ? j.get<std::string>() : std::string(valid);
  if (!closed) text += " [cut]";
  return text;
}

// The error message at the beginning of an overlong record, if `prefix`
// shows one: "errorDetail" with its "message", or "error".
bool ErrorOfPrefix(std::string_view prefix, std::string* message) {
  // Gives the offset just after the opening quote of the key's value, or npos if the value is no
  // string or the prefix ends first. In {"error":"no"} the key is at 1 and ends at 8, the quote is
  // at 9, and the result is 10.
  auto literal_after = [&](std::string_view key, size_t from) -> size_t {
    size_t at = prefix.find(key, from);
    if (at == std::string_view::npos) return at;
    size_t i = at + key.size();
    while (i < prefix.size() && (prefix[i] == ' ' || prefix[i] == ':')) ++i;
    if (i >= prefix.size() || prefix[i] != '"') return std::string_view::npos;
    return i + 1;
  };
  // A cut record can't be parsed, so its bytes are searched. The keys include both quotes, which
  // keeps "error" from matching the start of "errorDetail".
  size_t detail = prefix.find("\"errorDetail\"");
  size_t at = std::string_view::npos;
  if (detail != std::string_view::npos) at = literal_after("\"message\"", detail);
  if (at == std::string_view::npos) at = literal_after("\"error\"", 0);
  if (at == std::string_view::npos) {
    // An errorDetail whose message lies beyond the prefix still marks an error; the empty text is
    // filled in by SetError.
    if (detail == std::string_view::npos) return false;
    message->clear();
    return true;
  }
  *message = StringOfCutLiteral(prefix.substr(at), ProgressDecoder::kMaxErrorText);
  return true;
}

// Decodes `j` (an object) into *record; returns the first member of the
// wrong type as a message, or "".
std::string DecodeRecord(const nlohmann::json& j, ProgressRecord* record) {
  // Decoding goes on after a misfit, but only the first is reported: with numbers under both
  // status and error, the message names status. Missing and null members keep the record's
  // defaults.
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
  // Unlike status, an id of another type is passed over and does not spoil the record.
  auto id = j.find("id");
  if (id != j.end() && id->is_string()) record->id = id->get<std::string>();
  // Other operations put other things there: only a text under Digest counts.
  auto aux = j.find("aux");
  if (aux != j.end() && aux->is_object()) {
    auto digest = aux->find("Digest");
    if (digest != aux->end() && digest->is_string()) record->digest = digest->get<std::string>();
  }
  return error;
}

}  // namespace

void ProgressDecoder::Oversize(std::string_view prefix) {
  std::string message;
  // The value is gone after this call, so the prefix is the only chance to learn of an error in
  // it. Without one, the stream counts as broken, because what the record said is unknown. The
  // observer is told in both cases.
  if (ErrorOfPrefix(prefix, &message)) {
    SetError(std::move(message));
  } else if (broken_.empty()) {
    broken_ = std::string("the engine's progress stream could not be read: ") + kTooLong;
  }
  if (observer_ != nullptr) observer_->OnBroken(kTooLong);
}

void ProgressDecoder::Value(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // Text that is not UTF-8 (an error message of a registry, say) is
    // still read, as if each such byte were U+FFFD.
    std::string scratch;
    std::string_view valid = ValidUtf8(text, &scratch);
    // A changed data pointer shows that the text was rewritten into scratch; parsing the same
    // bytes again would only fail again.
    if (valid.data() != text.data()) j = nlohmann::json::parse(valid, nullptr, false);
  }
  if (j.is_discarded()) return Broken("invalid JSON value in the progress stream");
  if (!j.is_object()) {
    if (observer_ != nullptr) {
      observer_->OnOddValue(std::string("cannot read ") + JsonTypeName(j) +
                            " as a progress record");
    }
    return;
  }
  // Once an error is held, last_status_ stays at the status before it, and later records change
  // neither.
  if (!has_error_) {
    std::string message;
    if (ErrorOfRecord(j, &message)) {
      SetError(std::move(message));
    } else {
      auto status = j.find("status");
      if (status != j.end() && status->is_string()) last_status_ = status->get<std::string>();
    }
  }
  // The error and last status are all that is kept without an observer, so the full decoding is
  // skipped.
  if (observer_ == nullptr) return;
  ProgressRecord record;
  std::string odd = DecodeRecord(j, &record);
  // A record with a misfit is reported as odd and not delivered in part.
  if (odd.empty()) {
    observer_->OnRecord(record);
  } else {
    observer_->OnOddValue(odd);
  }
}

// Accepts the standard and the URL alphabet, mixed too. Each character adds 6 bits, and a byte is
// taken out once 8 are there: "TWE=" gives "Ma" and drops the 2 bits left over. The first '=' ends
// the input, and what follows is not read. On false *out holds what was decoded before the bad
// character.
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

bool IsNotFoundRecord(const std::string& image, const std::string& error) {
  const size_t colon = image.rfind(':');
  // A slash after the last colon means the colon belongs to a port, as in host:5000/app, so the
  // name has no tag to look for.
  if (colon == std::string::npos || image.find('/', colon) != std::string::npos) return false;
  const std::string reading = "reading manifest " + image.substr(colon + 1) + " in ";
  // "initializing source docker://NAME: reading manifest TAG in REPO: CODE..."
  const std::string source = "initializing source docker://";
  if (error.rfind(source, 0) != 0) return false;
  const size_t at = error.find(": " + reading, source.size());
  // The phrase has to follow the first ": " after the source prefix, so that a message merely
  // quoting it further on does not match. The colon in app:1 is no obstacle, having no space after
  // it.
  if (at == std::string::npos || error.find(": ", source.size()) != at) return false;
  const size_t code = error.find(": ", at + 2 + reading.size());
  if (code == std::string::npos) return false;
  const std::string_view rest = std::string_view(error).substr(code + 2);
  for (std::string_view unknown : {"manifest unknown", "name unknown"}) {
    // The code must end the message or be followed by a colon, so "manifest unknown: x" matches
    // and "manifest unknowns" does not.
    if (rest.substr(0, unknown.size()) == unknown &&
        (rest.size() == unknown.size() || rest[unknown.size()] == ':')) {
      return true;
    }
  }
  return false;
}

std::string Base64UrlEncode(std::string_view data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Four characters for each three bytes begun: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts keep bytes above 127 from being sign-extended into the neighbouring bits.
    uint32_t v = (uint32_t{static_cast<unsigned char>(data[i])} << 16) |
                 (uint32_t{static_cast<unsigned char>(data[i + 1])} << 8) |
                 uint32_t{static_cast<unsigned char>(data[i + 2])};
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  // The last one or two bytes are padded to a full group: "M" gives "TQ==", "Ma" gives "TWE=".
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
  // Empty credentials encode the object {} as "e30=", so the header value is not blank. Otherwise
  // the first four keys are written even when empty, and identitytoken only when set.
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
