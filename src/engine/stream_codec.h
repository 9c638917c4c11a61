// The engine's stream formats: the multiplexed output of a container, the
// newline-separated JSON records of pull, push and import progress, and the
// base64url form of the credentials header.
#ifndef QUILLBECK_ENGINE_STREAM_CODEC_H_
#define QUILLBECK_ENGINE_STREAM_CODEC_H_

#include <cstdint>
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

// Watches a stream of JSON records separated by line feeds for an error
// record ({"errorDetail":{"message":...}} or {"error":...}) and remembers
// the first. Keeps at most one record in memory; a record longer than
// kMaxRecord is skipped.
class ProgressErrorScanner {
 public:
  static constexpr size_t kMaxRecord = 1 << 20;

  void Feed(std::string_view bytes);
  // Checks a last record without a line feed.
  void Finish();
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  // The "status" of the last record that had one (import reports the image
  // ID there).
  const std::string& last_status() const { return last_status_; }

 private:
  void Record(std::string_view record);

  std::string partial_;
  bool skipping_ = false;
  std::string error_;
  std::string last_status_;
};

// RFC 4648 base64url with "=" padding.
std::string Base64UrlEncode(std::string_view data);

// The value of the X-Registry-Auth header for `auth`: the base64url form of
// its JSON; "{}" when it is empty.
std::string RegistryAuthHeaderValue(const RegistryAuth& auth);

}  // namespace qbk

#endif  // QUILLBECK_ENGINE_STREAM_CODEC_H_
