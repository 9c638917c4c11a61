// How the libcurl client talks to the engine: requests over reused
// connections (easy handles kept in a pool), and the attach stream of a
// container, driven through a multi handle so that opening it does not
// block on the stream. Nothing here knows the engine's operations;
// curl_engine.cc does.
//
// Thread safety: every call may be made from several threads at once. Each
// Perform takes an easy handle of its own from the pool (a new one when
// none is idle) and gives it back when it ends, so requests side by side
// never share a connection, and a handle's open connection serves the next
// request. Every callback a request carries (on_data, the upload source) is
// called on the thread that called Perform, while Perform runs. An
// AttachStream is used by one thread at a time.
#ifndef QUILLBECK_ENGINE_CURL_TRANSPORT_H_
#define QUILLBECK_ENGINE_CURL_TRANSPORT_H_

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/endpoint.h"
#include "engine/engine_client.h"
#include "util/status.h"

namespace qbk {

// Response bodies we keep (errors, small JSON answers) are cut here.
constexpr size_t kMaxKeptBody = 1 << 20;

struct Request {
  const char* method = "GET";
  std::string path;   // without the version prefix
  std::string query;  // without "?"
  bool versioned = true;
  const char* content_type = "application/json";
  std::string body;                // a small body, sent whole
  StreamSource* upload = nullptr;  // or a streamed body, sent chunked
  std::vector<std::string> headers;
  // Takes the body of a successful (2xx) answer as it arrives; returns false
  // to stop. Without it the body is kept, up to kMaxKeptBody.
  std::function<bool(std::string_view)> on_data;
  bool bounded = false;  // the ping's limits
  // Once the whole streamed body is sent, an interruption no longer stops
  // the transfer, for up to kFinishBoundMs after it came: the engine goes on
  // with such a request (an import) whether or not its answer is read, and
  // only the answer tells what it made. A body cut short is never finished.
  bool finish_once_sent = false;
};

// How long a request with finish_once_sent is waited for after an
// interruption.
constexpr int64_t kFinishBoundMs = 120000;

struct Response {
  long status = 0;
  std::string body;
  std::string api_version;
  // Whether the engine is Podman's service (it names its own API version).
  bool libpod = false;
  bool stopped_by_reader = false;
  bool upload_failed = false;
};

// The engine's message from an error answer: {"message": "..."} or text.
std::string EngineMessage(const Response& r);

// Escapes a path segment, keeping the "/" and ":" of image names.
std::string EscapePath(const std::string& s);

class AttachStream;

class CurlTransport {
 public:
  // `endpoint.env` (not owned, RealEnv() when null) times its waits.
  explicit CurlTransport(EngineEndpoint endpoint);
  ~CurlTransport();
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  const EngineEndpoint& endpoint() const { return endpoint_; }
  // The path prefix of versioned requests ("/v1.41"); empty until the
  // client negotiated the version. Set it before versioned requests are
  // sent; a request already under way keeps the prefix it was sent with.
  std::string version_prefix() const;
  void set_version_prefix(std::string prefix);

  // Sends `req` and fills *resp. Fails only when the transfer fails (no
  // connection, a dropped one, a reader or source that stopped it); an
  // answer with an error status is a successful transfer.
  Status Perform(const Request& req, Response* resp);

  // Percent-escapes a query value: every byte but letters, digits and
  // "-._~".
  static std::string Escape(const std::string& s);

  // Opens the attach stream of container `id` (before it starts) and waits,
  // bounded in time, for the engine's answer. Returns null when that fails;
  // the caller then follows the container's log instead.
  std::unique_ptr<AttachStream> OpenAttach(const std::string& id) const;

  // The error of a failed transfer, naming the engine and the request.
  Status TransportError(CURL* h, CURLcode rc, const char* errbuf, const char* method,
                        const std::string& path) const;

 private:
  friend class AttachStream;
  // Where and how to connect; the options every request shares. `url`
  // and `errbuf` must outlive the transfer.
  void ApplyConnection(CURL* h, const std::string& url, char* errbuf, bool bounded) const;
  std::string Url(const std::string& path, const std::string& query, bool versioned) const;
  // An easy handle of the pool, or a new one (null when libcurl has none);
  // given back with Release.
  CURL* Acquire();
  void Release(CURL* h);
  // Perform on the easy handle `h`.
  Status PerformOn(CURL* h, const Request& req, Response* resp);

  EngineEndpoint endpoint_;
  mutable std::mutex mu_;
  std::vector<CURL*> idle_;     // guarded by mu_
  std::string version_prefix_;  // guarded by mu_
};

// An open attach stream: the container's output, held by the engine until
// Stream reads it.
class AttachStream {
 public:
  ~AttachStream();
  AttachStream(const AttachStream&) = delete;
  AttachStream& operator=(const AttachStream&) = delete;

  const std::string& id() const { return id_; }

  // Reads the stream to its end (the container stopped), handing the bytes
  // to `out` and `err` (demultiplexed unless `tty`).
  Status Stream(bool tty, StreamSink* out, StreamSink* err);

 private:
  friend class CurlTransport;
  AttachStream(const CurlTransport* transport, std::string id)
      : transport_(transport), id_(std::move(id)) {}

  static size_t OnHeader(char* data, size_t size, size_t count, void* user);
  static size_t OnData(char* data, size_t size, size_t count, void* user);
  // Drives the transfer until `done` says so or it ends. Returns false when
  // it ended, with its result in *result.
  bool Drive(const std::function<bool()>& done, CURLcode* result);

  const CurlTransport* transport_;
  std::string id_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  std::string url_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  bool headers_done_ = false;
  long status_ = 0;
  std::string error_body_;
  std::function<bool(std::string_view)> on_data_;
  bool stopped_by_reader_ = false;
  curl_slist* headers_ = nullptr;
};

}  // namespace qbk

#endif  // QUILLBECK_ENGINE_CURL_TRANSPORT_H_
