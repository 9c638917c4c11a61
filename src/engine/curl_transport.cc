/*
 * Carries HTTP requests to a container engine through libcurl, over TCP, TLS or a Unix socket, and
 * keeps a container's attach stream open until its output is wanted. Perform() takes an idle
 * handle, PerformOn() sets it up anew and runs it, and the callbacks fill the Response through a
 * Transfer that lives for that one call. OpenAttach() uses an easy and a multi handle of its own
 * and returns once the engine has accepted; the output is then held back until Stream() is called.
 * The idle handles and the version prefix are shared between threads and guarded by mu_. An
 * interruption is noticed in the progress callback and in Drive().
 */
#include "engine/curl_transport.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "engine/stream_codec.h"
#include "util/interrupt.h"
#include "util/strings.h"

namespace qbk {
namespace {

// The ping is bounded in total; other calls (logs, wait) last as long as the
// container, so only their connection attempt is bounded.
constexpr long kPingConnectTimeoutMs = 5000;
constexpr long kPingTimeoutMs = 10000;
constexpr long kConnectTimeoutMs = 30000;
// A streamed body (an archive of hundreds of megabytes) is read and sent in
// pieces this large, a chunk each: four times libcurl's default, a quarter
// of the calls, copies and wake-ups of the engine.
constexpr long kUploadBufferSize = 256 * 1024;

// Lives on the stack of PerformOn() and is handed to the callbacks by address; it borrows the
// request and the response and owns nothing.
struct Transfer {
  const Request* request;
  Response* response;
  CURL* handle;
  const Env* env;            // whose steady clock bounds the finish
  bool upload_done = false;  // the streamed body was sent whole
  bool interrupted = false;  // an interruption was seen since then
  // Meaningful only when `interrupted` is set; a reading of env's steady clock.
  int64_t interrupted_ns = 0;
};

// `user` is the Transfer, or null where there is none.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A return value other than 0 makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
  if (!InterruptRequested()) return 0;
  auto* t = static_cast<Transfer*>(user);
  // Only a request that asked for it, and whose body has been read to its end, may go on after an
  // interruption. While the body is still being sent, and in the attach stream, which passes null,
  // the transfer ends at once.
  if (t == nullptr || !t->request->finish_once_sent || !t->upload_done) return 1;
  const int64_t now = t->env->SteadyNanos();
  // The bound counts from the first call that sees the interruption after the upload, not from the
  // interruption itself.
  if (!t->interrupted) {
    t->interrupted = true;
    t->interrupted_ns = now;
  }
  return now - t->interrupted_ns > kFinishBoundMs * 1000000 ? 1 : 0;
}

// libcurl calls this for each header line with its line end, and the data has no terminating NUL,
// hence the views with explicit lengths.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  constexpr std::string_view kApi = "api-version:";
  constexpr std::string_view kLibpod = "libpod-api-version:";
  // Header names are compared in lower case, as HTTP ignores their case, and only at the beginning
  // of the line. "Libpod-Api-Version: 4.3.1" therefore sets the flag but is not mistaken for the
  // Api-Version below.
  if (line.size() > kLibpod.size()) {
    std::string name(line.substr(0, kLibpod.size()));
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (name == kLibpod) t->response->libpod = true;
  }
  if (line.size() > kApi.size()) {
    std::string name(line.substr(0, kApi.size()));
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (name == kApi) {
      // What is left of "Api-Version: 1.41\r\n" after the name and the trimming is "1.41".
      std::string_view v = line.substr(kApi.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) {
        v.remove_suffix(1);
      }
      t->response->api_version = std::string(v);
    }
  }
  return n;
}

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Asked for when the first piece of the body arrives, since the status line has been read by
  // then. The response must come in with status 0, or an older value would decide where the body
  // goes.
  if (t->response->status == 0) {
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->response->status);
  }
  long status = t->response->status;
  // Only the body of a successful answer goes to the reader. An error answer is kept in `body`, so
  // that EngineMessage() can use it and the reader never takes it for output.
  if (status >= 200 && status < 300 && t->request->on_data) {
    if (!t->request->on_data(std::string_view(data, n))) {
      t->response->stopped_by_reader = true;
      return 0;  // stops the transfer
    }
    return n;
  }
  std::string& body = t->response->body;
  // Beyond kMaxKeptBody the rest is dropped but still reported as taken; a smaller return value
  // would make libcurl fail the transfer.
  if (body.size() < kMaxKeptBody) body.append(data, std::min(n, kMaxKeptBody - body.size()));
  return n;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  ssize_t n = t->request->upload->Read(buffer, size * count);
  if (n < 0) {
    // Marks the failure as the source's own, because libcurl reports the abort with the same code
    // as one from OnProgress().
    t->response->upload_failed = true;
    return CURL_READFUNC_ABORT;
  }
  // Zero bytes tell libcurl that the body is complete. From here on OnProgress() may give an
  // interrupted request time to finish.
  if (n == 0) t->upload_done = true;
  return static_cast<size_t>(n);
}

struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// The engine's message from an error answer: {"message": "..."} or text.
std::string EngineMessage(const Response& r) {
  // Without exceptions a text that is not JSON gives a discarded value, which is no object, so the
  // code falls through to the plain text. An object without a string "message" is likewise
  // returned as raw text.
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (j.is_object()) {
    auto m = j.find("message");
    if (m != j.end() && m->is_string()) return m->get<std::string>();
  }
  std::string text = r.body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  // With an empty body the status is all there is to tell, as in "the engine answered with HTTP
  // status 500".
  if (text.empty()) return "the engine answered with HTTP status " + std::to_string(r.status);
  return text;
}

// Escapes a path segment, keeping the "/" and ":" of image names.
std::string EscapePath(const std::string& s) {
  std::string out;
  for (char c : s) {
    // The cast is needed because isalnum() is undefined for negative values, which the bytes of
    // non-ASCII characters are where char is signed.
    if (std::isalnum(static_cast<unsigned char>(c)) ||
        std::string_view("-._~/:@").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out += StringPrintf("%%%02X", static_cast<unsigned char>(c));
    }
  }
  return out;
}

CurlTransport::CurlTransport(EngineEndpoint endpoint) : endpoint_(std::move(endpoint)) {
  // Later code uses env without a check, so a null one is replaced here once and for all.
  if (endpoint_.env == nullptr) endpoint_.env = RealEnv();
}

// Frees only handles that have been given back, so no Perform() may still be running.
CurlTransport::~CurlTransport() {
  for (CURL* h : idle_) curl_easy_cleanup(h);
}

std::string CurlTransport::version_prefix() const {
  std::lock_guard<std::mutex> lock(mu_);
  return version_prefix_;
}

void CurlTransport::set_version_prefix(std::string prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  version_prefix_ = std::move(prefix);
}

// Takes the handle that was released last, as its connection is the likeliest to be still open. A
// new one is made outside the lock; the result is null when libcurl cannot make it.
CURL* CurlTransport::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      CURL* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void CurlTransport::Release(CURL* h) {
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(h);
}

// For query values. Unlike EscapePath() it also escapes "/", ":" and "@", so "img:1" becomes
// "img%3A1".
std::string CurlTransport::Escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out.push_back(c);
    } else {
      out += StringPrintf("%%%02X", static_cast<unsigned char>(c));
    }
  }
  return out;
}

void CurlTransport::ApplyConnection(CURL* h, const std::string& url, char* errbuf,
                                    bool bounded) const {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer and writes to it during the transfer, so the buffer must live as
  // long; the attach stream therefore holds it as a member. The URL, in contrast, is copied.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Stops libcurl from using signals for its timeouts, which would not do in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Called at least once a second, also while nothing arrives: an
  // interruption ends the transfer within that time.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  // With null, OnProgress() aborts on the first sign of an interruption. PerformOn() puts its
  // Transfer here later; the attach stream leaves it so.
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");  // engine traffic never goes through a proxy
  // Streams may be silent for as long as a container is; keep-alive probes
  // find a TCP peer that vanished without a word.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 60L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   bounded ? kPingConnectTimeoutMs : kConnectTimeoutMs);
  // Limits the whole transfer, body included, so it must stay off for calls that follow a
  // container.
  if (bounded) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kPingTimeoutMs);
  if (!endpoint_.unix_socket.empty()) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, endpoint_.unix_socket.c_str());
  }
  if (endpoint_.tls) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, endpoint_.cert_file.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEY, endpoint_.key_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, endpoint_.ca_file.c_str());
    // Sets the lowest version accepted; newer ones may still be agreed on.
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  }
}

std::string CurlTransport::Url(const std::string& path, const std::string& query,
                               bool versioned) const {
  // version_prefix() takes mu_, so Url() must not be called with the lock held. The query has to
  // arrive escaped already.
  std::string url = endpoint_.base_url + (versioned ? version_prefix() : "") + path;
  if (!query.empty()) url += "?" + query;
  return url;
}

Status CurlTransport::Perform(const Request& req, Response* resp) {
  CURL* h = Acquire();
  if (h == nullptr) return Status::Error("unable to initialise libcurl");
  Status s = PerformOn(h, req, resp);
  Release(h);
  return s;
}

Status CurlTransport::PerformOn(CURL* h, const Request& req, Response* resp) {
  curl_easy_reset(h);  // keeps the open connection for the next request
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string url = Url(req.path, req.query, req.versioned);
  ApplyConnection(h, url, errbuf, req.bounded);

  std::unique_ptr<curl_slist, CurlListDeleter> headers;
  // curl_slist_append() returns the head of the list, or null on failure with the old list
  // untouched. The old pointer is released before the new one is stored, since both name the same
  // list and reset() would otherwise free it.
  auto add_header = [&headers](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l != nullptr) {
      headers.release();
      headers.reset(l);
    }
  };
  // libcurl's default type for a POST makes the engine swallow the body.
  add_header(std::string("Content-Type: ") + req.content_type);
  // An empty value removes the header. libcurl would otherwise announce larger bodies with
  // "Expect: 100-continue" and wait a moment for the engine's consent.
  add_header("Expect:");
  for (const std::string& line : req.headers) add_header(line);

  Transfer transfer{&req, resp, h, endpoint_.env};
  std::string_view method = req.method;
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (req.upload != nullptr) {
      add_header("Transfer-Encoding: chunked");
    } else {
      // libcurl does not copy the body, so req.body must stay unchanged until the transfer is
      // over. The explicit size lets it contain NUL bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  } else if (method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    // A PUT without a source has an empty body; the size 0 keeps libcurl from waiting for data.
    if (req.upload == nullptr) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t{0});
  } else if (method == "HEAD") {
    // Without this libcurl would wait for the body that Content-Length announces and a HEAD answer
    // never sends.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method);
  }
  if (req.upload != nullptr) {
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
  }
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  CURLcode rc = curl_easy_perform(h);
  // OnData() does not run for an answer without a body, such as a 204, so the status is read here
  // again. It stays 0 when no answer came.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp->status);
  // Nothing set above may outlive this call: the header list goes now.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  // OK means only that the exchange was completed; an answer of 404 or 500 ends here too, and the
  // caller has to look at resp->status.
  if (rc == CURLE_OK) return Status::OK();
  // A read callback that gives up aborts the same way; only the progress
  // callback's abort is an interruption.
  if (rc == CURLE_ABORTED_BY_CALLBACK && InterruptRequested()) return Status::Interrupted();

  // The text is general because the two flags in the response tell the caller which side stopped.
  if (resp->stopped_by_reader || resp->upload_failed) return Status::Error("transfer stopped");
  return TransportError(h, rc, errbuf, req.method, req.path);
}

Status CurlTransport::TransportError(CURL* h, CURLcode rc, const char* errbuf, const char* method,
                                     const std::string& path) const {
  // The error buffer holds the details of this transfer; the fixed text for the code is used when
  // libcurl wrote nothing there.
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT) {
    // For a missing socket file this gives "dial unix /nonexistent/engine.sock: connect: no such
    // file or directory". Without a system error, as in a plain timeout, libcurl's own text stays.
    if (!endpoint_.unix_socket.empty() && os_errno != 0) {
      // libcurl names a host and port that a socket does not have.
      detail = "dial unix " + endpoint_.unix_socket +
               ": connect: " + ErrnoText(static_cast<int>(os_errno));
    }
    return Errorf("cannot connect to the engine at %s: %s", endpoint_.url.c_str(), detail.c_str());
  }
  return Errorf("the connection to the engine at %s failed during %s %s: %s", endpoint_.url.c_str(),
                method, path.c_str(), detail.c_str());
}

// Also runs for an object that OpenAttach() gave up half built, hence the null checks. The easy
// handle must leave the multi handle before either is cleaned up.
AttachStream::~AttachStream() {
  if (headers_ != nullptr) curl_slist_free_all(headers_);
  if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

size_t AttachStream::OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<AttachStream*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  // The status line comes through the header callback as well: in "HTTP/1.1 200 OK" the space is
  // at 8 and the three characters after it are the status.
  if (line.rfind("HTTP/", 0) == 0) {
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos)
      a->status_ = std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    a->headers_done_ = true;
  }
  return n;
}

size_t AttachStream::OnData(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<AttachStream*>(user);
  size_t n = size * count;
  if (a->status_ != 200) {
    if (a->error_body_.size() < kMaxKeptBody)
      a->error_body_.append(data, std::min(n, kMaxKeptBody - a->error_body_.size()));
    return n;
  }
  // libcurl keeps the refused bytes and delivers them again once the stream is resumed, so output
  // that arrives before Stream() is not lost. While paused, the transfer does not count as
  // finished either.
  if (!a->on_data_) return CURL_WRITEFUNC_PAUSE;  // not read yet: hold the stream
  if (!a->on_data_(std::string_view(data, n))) {
    a->stopped_by_reader_ = true;
    return 0;
  }
  return n;
}

// Returns true when done() holds, and false with *result set when the transfer has ended or was
// interrupted. The end is checked first, so a transfer that finishes in the same pass counts as
// ended even if done() would hold.
bool AttachStream::Drive(const std::function<bool()>& done, CURLcode* result) {
  for (;;) {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        *result = m->data.result;
        return false;
      }
    }
    if (done()) return true;
    if (InterruptRequested()) {
      *result = CURLE_ABORTED_BY_CALLBACK;
      return false;
    }
    // Wakes up when the socket is ready, or after a second at the latest, so that done() and the
    // interruption are looked at again even on a silent stream.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

// Returns null for every failure, an interruption included, and gives no reason: the caller is
// expected to manage without the stream. Each early return frees the handles through the
// destructor.
std::unique_ptr<AttachStream> CurlTransport::OpenAttach(const std::string& id) const {
  std::unique_ptr<AttachStream> a(new AttachStream(this, id));
  a->easy_ = curl_easy_init();
  a->multi_ = curl_multi_init();
  if (a->easy_ == nullptr || a->multi_ == nullptr) return nullptr;
  a->url_ = Url("/containers/" + EscapePath(id) + "/attach", "stream=1&stdout=1&stderr=1", true);
  ApplyConnection(a->easy_, a->url_, a->errbuf_, false);
  curl_easy_setopt(a->easy_, CURLOPT_POST, 1L);
  curl_easy_setopt(a->easy_, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(a->easy_, CURLOPT_POSTFIELDSIZE, 0L);
  a->headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(a->easy_, CURLOPT_HTTPHEADER, a->headers_);
  curl_easy_setopt(a->easy_, CURLOPT_HEADERFUNCTION, AttachStream::OnHeader);
  curl_easy_setopt(a->easy_, CURLOPT_HEADERDATA, a.get());
  curl_easy_setopt(a->easy_, CURLOPT_WRITEFUNCTION, AttachStream::OnData);
  curl_easy_setopt(a->easy_, CURLOPT_WRITEDATA, a.get());
  curl_multi_add_handle(a->multi_, a->easy_);
  CURLcode result = CURLE_OK;
  AttachStream* raw = a.get();
  const Env* env = endpoint_.env;
  // The milliseconds are widened before they are multiplied: 3000 ms are already 3,000,000,000 ns,
  // more than a 32-bit int holds.
  const int64_t deadline_ns =
      env->SteadyNanos() + int64_t{endpoint_.attach_answer_timeout_ms} * 1000000;
  bool open = a->Drive(
      [raw, env, deadline_ns] { return raw->headers_done_ || env->SteadyNanos() > deadline_ns; },
      &result);
  // Drive() also returns true when the deadline has passed, so the end of the headers has to be
  // checked once more.
  if (!open || !a->headers_done_ || a->status_ != 200) return nullptr;
  return a;
}

Status AttachStream::Stream(bool tty, StreamSink* out, StreamSink* err) {
  Demultiplexer demux(out, err);
  if (tty) {
    // With a terminal the engine sends plain bytes without frames, so everything goes to `out` and
    // `err` stays unused.
    on_data_ = [out](std::string_view bytes) { return out->Write(bytes); };
  } else {
    // Refers to the local demux, so the callback is valid only during this call.
    on_data_ = [&demux](std::string_view bytes) { return demux.Feed(bytes); };
  }
  // Must come after on_data_ is set, as libcurl may deliver the held bytes from within this call.
  curl_easy_pause(easy_, CURLPAUSE_CONT);
  CURLcode result = CURLE_OK;
  // The condition never holds, so this runs until the stream ends, fails or is interrupted.
  Drive([] { return false; }, &result);
  if (result == CURLE_ABORTED_BY_CALLBACK && InterruptRequested()) return Status::Interrupted();
  if (stopped_by_reader_) {
    // An error text from demux means a malformed frame; without one, the bytes were refused by a
    // sink.
    return Status::Error(demux.error().empty() ? "the container's output was not taken"
                                               : demux.error());
  }
  if (result != CURLE_OK) {
    return transport_->TransportError(easy_, result, errbuf_, "POST",
                                      "/containers/" + id_ + "/attach");
  }
  // Checked last, because a lost connection also leaves a cut frame and is the better explanation.
  // With a terminal demux was never fed, so it has no frame open.
  if (!demux.AtFrameBoundary()) {
    return Status::Error("the container's output stream ended inside a frame");
  }
  return Status::OK();
}

}  // namespace qbk
