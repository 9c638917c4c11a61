// The engine's stream formats: the multiplexed output of a container, the
// newline-separated JSON records of pull, push and import progress, and the
// base64url form of the credentials header.
#ifndef QUILLBECK_ENGINE_STREAM_CODEC_H_
#define QUILLBECK_ENGINE_STREAM_CODEC_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/engine_client.h"

namespace qbk {

// Splits a multiplexed output stream (frames of an 8-byte header
// [type,0,0,0,size big-endian] and the payload; type 1 standard output, 2
// standard error) into two sinks as the bytes arrive. Frames need not align
// with the chunks fed.
class Demultiplexer {
 public:
  Demultiplexer(StreamSink* out, StreamSink* err) : out_(out), err_(err) {}

  // Returns false when a sink stopped the stream or a header is malformed
  // (see error()).
  bool Feed(std::string_view bytes);
  // Whether the stream may end here: not inside a header or a payload.
  bool AtFrameBoundary() const { return header_len_ == 0 && payload_left_ == 0; }
  const std::string& error() const { return error_; }

 private:
  StreamSink* out_;
  StreamSink* err_;
  unsigned char header_[8];
  size_t header_len_ = 0;
  uint32_t payload_left_ = 0;
  StreamSink* current_ = nullptr;
  std::string error_;
};

// Cuts a stream of JSON values (the engine's progress records, one after
// another, usually separated by line feeds) into whole values as the bytes
// arrive: objects, arrays, and also strings, numbers and literals, which a
// progress stream should not hold but which are still whole values. Keeps at
// most kMaxValue bytes of one value in memory.
class JsonValueSplitter {
 public:
  static constexpr size_t kMaxValue = 1 << 20;

  // `on_value` gets the text of each whole value. `on_fault` gets the
  // message of each fault (text between values that does not begin one); the
  // bytes up to the next line feed are then dropped and splitting goes on
  // from there. `on_oversize` gets the first kMaxValue bytes of a value that
  // grows longer than that; the rest of that value is followed to its end
  // without being kept, and it never reaches `on_value`.
  JsonValueSplitter(std::function<void(std::string_view)> on_value,
                    std::function<void(const std::string&)> on_fault,
                    std::function<void(std::string_view)> on_oversize)
      : on_value_(std::move(on_value)),
        on_fault_(std::move(on_fault)),
        on_oversize_(std::move(on_oversize)) {}

  void Feed(std::string_view bytes);
  // The end of the stream: hands over a number or literal that ended with
  // it.
  void Finish();
  // Whether the stream ended inside a value (after Finish).
  bool InsideValue() const { return depth_ > 0 || top_string_; }

 private:
  void Fault(const std::string& message);
  void EmitBare();
  void EmitValue();
  // Keeps `bytes` of the value, up to kMaxValue in all.
  void Append(std::string_view bytes);

  std::function<void(std::string_view)> on_value_;
  std::function<void(const std::string&)> on_fault_;
  std::function<void(std::string_view)> on_oversize_;
  std::string value_;
  bool oversize_ = false;  // the value outgrew kMaxValue: followed, not kept
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool skip_line_ = false;
  bool bare_ = false;        // inside a number or literal between values
  bool top_string_ = false;  // inside a string between values
};

// Decodes a stream of progress records (pull, push, import) once, as the
// bytes arrive: hands each value to an observer, decoded (see
// ProgressObserver), and remembers the first error record
// ({"errorDetail":{...}} or {"error":...}, whatever its message, even an
// empty one), which fails the operation. Where the stream stops being JSON,
// the bytes up to the next line feed are dropped and decoding goes on, so
// that an error record after them is still found; the operation fails all
// the same, since what was dropped may have been an error. A record longer
// than kMaxRecord is not kept: its beginning is read for an error message
// (cut to kMaxErrorText bytes), and it fails the operation either way.
class ProgressDecoder {
 public:
  static constexpr size_t kMaxRecord = JsonValueSplitter::kMaxValue;
  static constexpr size_t kMaxErrorText = 4096;

  // `observer` may be null: only the error is looked for.
  explicit ProgressDecoder(ProgressObserver* observer = nullptr);
  void Feed(std::string_view bytes);
  // The end of the stream: a value cut off is reported as broken.
  void Finish();
  // Whether the stream held an error record, or could not be read whole.
  bool failed() const { return has_error_ || !broken_.empty(); }
  // The message of the first error record; without one, what made the
  // stream unreadable; "" when neither happened.
  const std::string& error() const { return has_error_ ? error_ : broken_; }
  // The "status" of the last record that had one, up to the first error
  // (import reports the image ID there).
  const std::string& last_status() const { return last_status_; }

 private:
  void Value(std::string_view text);
  void Broken(const std::string& why);
  void Oversize(std::string_view prefix);
  // Takes `message` as the operation's error unless one came before.
  void SetError(std::string message);

  ProgressObserver* observer_;
  JsonValueSplitter splitter_;
  std::string error_;
  bool has_error_ = false;  // error_ holds the first error record's message
  std::string broken_;      // the first place the stream could not be read
  std::string last_status_;
};

// Whether `error`, the error record of a pull of `image` from an engine that
// reports a failed pull only inside its stream (Podman 4), is the
// registry's "not found": the engine's own words "reading manifest TAG in
// REPO: " followed by the registry's code "manifest unknown" or "name
// unknown". Read at that place only, never anywhere in the text, which the
// registry writes after it.
bool IsNotFoundRecord(const std::string& image, const std::string& error);

// RFC 4648 base64url with "=" padding.
std::string Base64UrlEncode(std::string_view data);

// Decodes base64 in either alphabet (standard or url), padding optional,
// into *out. False when `in` holds anything else.
bool Base64Decode(std::string_view in, std::string* out);

// The value of the X-Registry-Auth header for `auth`: the base64url form of
// its JSON; "{}" when it is empty.
std::string RegistryAuthHeaderValue(const RegistryAuth& auth);

}  // namespace qbk

#endif  // QUILLBECK_ENGINE_STREAM_CODEC_H_
