#include "engine/curl_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/stream_codec.h"
#include "util/strings.h"

namespace qbk {
namespace {

// API versions: the oldest we speak and the newest whose changes we have
// reviewed. The client speaks the lower of the engine's maximum and ours.
constexpr int kMinApiMinor = 41;
constexpr int kMaxApiMinor = 44;

// The ping is bounded in total; other calls (logs, wait) last as long as the
// container, so only their connection attempt is bounded.
constexpr long kPingConnectTimeoutMs = 5000;
constexpr long kPingTimeoutMs = 10000;
constexpr long kConnectTimeoutMs = 30000;
// How long the engine may take to answer an attach request before the
// output is followed through the log instead.
constexpr auto kAttachAnswerTimeout = std::chrono::seconds(10);

// Response bodies we keep (errors, small JSON answers) are cut here.
constexpr size_t kMaxKeptBody = 1 << 20;

std::string DumpJson(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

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
};

struct Response {
  long status = 0;
  std::string body;
  std::string api_version;
  bool stopped_by_reader = false;
  bool upload_failed = false;
};

struct Transfer {
  const Request* request;
  Response* response;
  CURL* handle;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  constexpr std::string_view kApi = "api-version:";
  if (line.size() > kApi.size()) {
    std::string name(line.substr(0, kApi.size()));
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (name == kApi) {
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
  if (t->response->status == 0) {
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->response->status);
  }
  long status = t->response->status;
  if (status >= 200 && status < 300 && t->request->on_data) {
    if (!t->request->on_data(std::string_view(data, n))) {
      t->response->stopped_by_reader = true;
      return 0;  // stops the transfer
    }
    return n;
  }
  std::string& body = t->response->body;
  if (body.size() < kMaxKeptBody) body.append(data, std::min(n, kMaxKeptBody - body.size()));
  return n;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  ssize_t n = t->request->upload->Read(buffer, size * count);
  if (n < 0) {
    t->response->upload_failed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(n);
}

// The engine's message from an error answer: {"message": "..."} or text.
std::string EngineMessage(const Response& r) {
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (j.is_object()) {
    auto m = j.find("message");
    if (m != j.end() && m->is_string()) return m->get<std::string>();
  }
  std::string text = r.body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) return "the engine answered with HTTP status " + std::to_string(r.status);
  return text;
}

// Escapes a path segment, keeping the "/" and ":" of image names.
std::string EscapePath(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) ||
        std::string_view("-._~/:@").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out += StringPrintf("%%%02X", static_cast<unsigned char>(c));
    }
  }
  return out;
}

struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlEngineClient : public EngineClient {
 public:
  CurlEngineClient(EngineEndpoint endpoint, CURL* handle)
      : endpoint_(std::move(endpoint)), handle_(handle) {}
  ~CurlEngineClient() override { curl_easy_cleanup(handle_); }
  CurlEngineClient(const CurlEngineClient&) = delete;
  CurlEngineClient& operator=(const CurlEngineClient&) = delete;

  const std::string& Endpoint() const override { return endpoint_.url; }

  Status Ping() override {
    Request req;
    req.path = "/_ping";
    req.versioned = false;
    req.bounded = true;
    Response resp;
    Status s = Perform(req, &resp);
    if (!s.ok()) return s;
    if (resp.status != 200) {
      return Errorf("engine at %s answered the ping with HTTP %ld: %s", endpoint_.url.c_str(),
                    resp.status, EngineMessage(resp).c_str());
    }
    return Negotiate(resp.api_version);
  }

  Status CreateContainer(const std::string& name, const Config& config, const HostConfig& host,
                         std::string* id) override {
    Request req;
    req.method = "POST";
    req.path = "/containers/create";
    req.query = "name=" + Escape(name);
    req.body = DumpJson(CreateContainerJson(config, host));
    Response resp;
    Status s = Call(req, &resp);
    if (!s.ok()) return s;
    if (resp.status == 404) return Status::NoSuchImage(EngineMessage(resp));
    if (resp.status != 201) return Status::Error(EngineMessage(resp));
    return ReadStringField(resp, "Id", id);
  }

  // Attaches to the container's output streams before it starts, so that
  // ContainerLogs reads everything it writes from the start through the
  // engine's direct copy of the streams (far cheaper for the engine than
  // following its log file). Should attaching fail, ContainerLogs follows the
  // log instead.
  Status StartContainer(const std::string& id) override {
    attach_.reset();
    if (!version_prefix_.empty() || Ping().ok()) attach_ = Attach::Open(*this, id);
    Request req;
    req.method = "POST";
    req.path = "/containers/" + EscapePath(id) + "/start";
    Response resp;
    Status s = Call(req, &resp);
    if (s.ok() && resp.status != 204 && resp.status != 304) s = Status::Error(EngineMessage(resp));
    if (!s.ok()) attach_.reset();
    return s;
  }

  Status ContainerLogs(const std::string& id, bool tty, StreamSink* out, StreamSink* err) override {
    if (attach_ != nullptr && attach_->id == id) {
      std::unique_ptr<Attach> attach = std::move(attach_);
      return attach->Stream(*this, tty, out, err);
    }
    Request req;
    req.path = "/containers/" + EscapePath(id) + "/logs";
    req.query = "follow=1&stdout=1&stderr=1&timestamps=0&tail=all";
    Demultiplexer demux(out, err);
    if (tty) {
      req.on_data = [out](std::string_view bytes) { return out->Write(bytes); };
    } else {
      req.on_data = [&demux](std::string_view bytes) { return demux.Feed(bytes); };
    }
    Response resp;
    Status s = Call(req, &resp);
    if (resp.stopped_by_reader) {
      return Status::Error(demux.error().empty() ? "the container's output was not taken"
                                                 : demux.error());
    }
    if (!s.ok()) return s;
    if (resp.status != 200) return Status::Error(EngineMessage(resp));
    if (!demux.AtFrameBoundary()) {
      return Status::Error("the container's output stream ended inside a frame");
    }
    return Status::OK();
  }

  Status WaitContainer(const std::string& id, int64_t* exit_code) override {
    Request req;
    req.method = "POST";
    req.path = "/containers/" + EscapePath(id) + "/wait";
    req.query = "condition=not-running";
    Response resp;
    Status s = Call(req, &resp);
    if (!s.ok()) return s;
    if (resp.status != 200) return Status::Error(EngineMessage(resp));
    nlohmann::json j = nlohmann::json::parse(resp.body, nullptr, false);
    if (!j.is_object() || !j.contains("StatusCode") || !j["StatusCode"].is_number_integer()) {
      return Errorf("unexpected answer of the engine to a wait request: %s", resp.body.c_str());
    }
    auto error = j.find("Error");
    if (error != j.end() && error->is_object()) {
      auto m = error->find("Message");
      if (m != error->end() && m->is_string() && !m->get<std::string>().empty()) {
        return Status::Error(m->get<std::string>());
      }
    }
    *exit_code = j["StatusCode"].get<int64_t>();
    return Status::OK();
  }

  Status RemoveContainer(const std::string& id, bool force, bool remove_volumes) override {
    Request req;
    req.method = "DELETE";
    req.path = "/containers/" + EscapePath(id);
    req.query = std::string("force=") + (force ? "1" : "0") + "&v=" + (remove_volumes ? "1" : "0");
    return ExpectStatus(req, {204});
  }

  Status PullImage(const std::string& image, const RegistryAuth& auth,
                   StreamSink* progress) override {
    Request req;
    req.method = "POST";
    req.path = "/images/create";
    req.query = "fromImage=" + Escape(image);
    if (!auth.empty()) req.headers.push_back("X-Registry-Auth: " + RegistryAuthHeaderValue(auth));
    ProgressErrorScanner scanner;
    req.on_data = [&](std::string_view bytes) {
      scanner.Feed(bytes);
      return progress == nullptr || progress->Write(bytes);
    };
    return StreamedCall(req, &scanner, "the pull progress was not taken");
  }

  Status PushImage(const std::string& name, const std::string& tag,
                   const RegistryAuth& auth) override {
    Request req;
    req.method = "POST";
    req.path = "/images/" + EscapePath(name) + "/push";
    req.query = "tag=" + Escape(tag);
    // Always sent: engines before 29 read credentials from the body without it.
    req.headers.push_back("X-Registry-Auth: " + RegistryAuthHeaderValue(auth));
    ProgressErrorScanner scanner;
    req.on_data = [&](std::string_view bytes) {
      scanner.Feed(bytes);
      return true;
    };
    return StreamedCall(req, &scanner, "");
  }

  Status TagImage(const std::string& image, const std::string& repo,
                  const std::string& tag) override {
    Request req;
    req.method = "POST";
    req.path = "/images/" + EscapePath(image) + "/tag";
    req.query = "repo=" + Escape(repo) + "&tag=" + Escape(tag) + "&force=1";
    return ExpectStatus(req, {200, 201});
  }

  Status ImportImage(StreamSource* tar, const std::string& repo, const std::string& tag) override {
    Request req;
    req.method = "POST";
    req.path = "/images/create";
    req.query = "fromSrc=-&repo=" + Escape(repo) + "&tag=" + Escape(tag);
    req.content_type = "application/x-tar";
    req.upload = tar;
    ProgressErrorScanner scanner;
    req.on_data = [&](std::string_view bytes) {
      scanner.Feed(bytes);
      return true;
    };
    return StreamedCall(req, &scanner, "");
  }

  Status UploadToContainer(const std::string& id, const std::string& path,
                           StreamSource* tar) override {
    Request req;
    req.method = "PUT";
    req.path = "/containers/" + EscapePath(id) + "/archive";
    req.query = "path=" + Escape(path);
    req.content_type = "application/x-tar";
    req.upload = tar;
    return ExpectStatus(req, {200});
  }

  Status CommitContainer(const std::string& id, const std::string& repo, const std::string& tag,
                         const std::string& comment, const std::string& author,
                         const Config& config, std::string* image_id) override {
    Request req;
    req.method = "POST";
    req.path = "/commit";
    req.query = "container=" + Escape(id) + "&repo=" + Escape(repo) + "&tag=" + Escape(tag) +
                "&comment=" + Escape(comment) + "&author=" + Escape(author) + "&pause=1";
    req.body = DumpJson(ConfigToJson(config));
    Response resp;
    Status s = Call(req, &resp);
    if (!s.ok()) return s;
    if (resp.status != 201) return Status::Error(EngineMessage(resp));
    return ReadStringField(resp, "Id", image_id);
  }

  Status RemoveImage(const std::string& name) override {
    Request req;
    req.method = "DELETE";
    req.path = "/images/" + EscapePath(name);
    return ExpectStatus(req, {200});
  }

 private:
  // A transfer of the attach endpoint, opened before the container starts
  // and read by ContainerLogs. Driven through a multi handle so that opening
  // it does not block on the stream.
  struct Attach {
    std::string id;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    std::string url;
    char errbuf[CURL_ERROR_SIZE] = {0};
    bool headers_done = false;
    long status = 0;
    std::string error_body;
    std::function<bool(std::string_view)> on_data;
    bool stopped_by_reader = false;
    curl_slist* headers = nullptr;

    ~Attach() {
      if (headers != nullptr) curl_slist_free_all(headers);
      if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
      if (easy != nullptr) curl_easy_cleanup(easy);
      if (multi != nullptr) curl_multi_cleanup(multi);
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
      auto* a = static_cast<Attach*>(user);
      size_t n = size * count;
      std::string_view line(data, n);
      if (line.rfind("HTTP/", 0) == 0) {
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos)
          a->status = std::atol(std::string(line.substr(sp + 1, 3)).c_str());
      } else if (line == "\r\n" || line == "\n") {
        a->headers_done = true;
      }
      return n;
    }

    static size_t OnData(char* data, size_t size, size_t count, void* user) {
      auto* a = static_cast<Attach*>(user);
      size_t n = size * count;
      if (a->status != 200) {
        if (a->error_body.size() < kMaxKeptBody)
          a->error_body.append(data, std::min(n, kMaxKeptBody - a->error_body.size()));
        return n;
      }
      if (!a->on_data) return CURL_WRITEFUNC_PAUSE;  // not read yet: hold the stream
      if (!a->on_data(std::string_view(data, n))) {
        a->stopped_by_reader = true;
        return 0;
      }
      return n;
    }

    // Drives the transfer until `done` says so or it ends. Returns false when
    // it ended, with its result in *result.
    bool Drive(const std::function<bool()>& done, CURLcode* result) {
      for (;;) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
          if (m->msg == CURLMSG_DONE) {
            *result = m->data.result;
            return false;
          }
        }
        if (done()) return true;
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
    }

    static std::unique_ptr<Attach> Open(const CurlEngineClient& client, const std::string& id) {
      auto a = std::make_unique<Attach>();
      a->id = id;
      a->easy = curl_easy_init();
      a->multi = curl_multi_init();
      if (a->easy == nullptr || a->multi == nullptr) return nullptr;
      a->url = client.Url("/containers/" + EscapePath(id) + "/attach", "stream=1&stdout=1&stderr=1",
                          true);
      client.ApplyConnection(a->easy, a->url, a->errbuf, false);
      curl_easy_setopt(a->easy, CURLOPT_POST, 1L);
      curl_easy_setopt(a->easy, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(a->easy, CURLOPT_POSTFIELDSIZE, 0L);
      a->headers = curl_slist_append(nullptr, "Content-Type: application/json");
      curl_easy_setopt(a->easy, CURLOPT_HTTPHEADER, a->headers);
      curl_easy_setopt(a->easy, CURLOPT_HEADERFUNCTION, OnHeader);
      curl_easy_setopt(a->easy, CURLOPT_HEADERDATA, a.get());
      curl_easy_setopt(a->easy, CURLOPT_WRITEFUNCTION, OnData);
      curl_easy_setopt(a->easy, CURLOPT_WRITEDATA, a.get());
      curl_multi_add_handle(a->multi, a->easy);
      CURLcode result = CURLE_OK;
      Attach* raw = a.get();
      const auto deadline = std::chrono::steady_clock::now() + kAttachAnswerTimeout;
      bool open = a->Drive(
          [raw, deadline] {
            return raw->headers_done || std::chrono::steady_clock::now() > deadline;
          },
          &result);
      if (!open || !a->headers_done || a->status != 200) {
        return nullptr;
      }
      return a;
    }

    Status Stream(const CurlEngineClient& client, bool tty, StreamSink* out, StreamSink* err) {
      Demultiplexer demux(out, err);
      if (tty) {
        on_data = [out](std::string_view bytes) { return out->Write(bytes); };
      } else {
        on_data = [&demux](std::string_view bytes) { return demux.Feed(bytes); };
      }
      curl_easy_pause(easy, CURLPAUSE_CONT);
      CURLcode result = CURLE_OK;
      Drive([] { return false; }, &result);
      if (stopped_by_reader) {
        return Status::Error(demux.error().empty() ? "the container's output was not taken"
                                                   : demux.error());
      }
      if (result != CURLE_OK) {
        return client.TransportError(easy, result, errbuf, "POST", "/containers/" + id + "/attach");
      }
      if (!demux.AtFrameBoundary()) {
        return Status::Error("the container's output stream ended inside a frame");
      }
      return Status::OK();
    }
  };

  Status Negotiate(const std::string& header) {
    int major = 1, minor = kMinApiMinor;
    if (!header.empty() && std::sscanf(header.c_str(), "%d.%d", &major, &minor) != 2) {
      return Errorf("the engine at %s announced an unreadable API version [%s]",
                    endpoint_.url.c_str(), header.c_str());
    }
    if (major < 1 || (major == 1 && minor < kMinApiMinor)) {
      return Errorf("the engine at %s speaks API version %d.%d; quillbeck needs 1.%d or newer",
                    endpoint_.url.c_str(), major, minor, kMinApiMinor);
    }
    int use = major > 1 ? kMaxApiMinor : std::min(minor, kMaxApiMinor);
    version_prefix_ = "/v1." + std::to_string(use);
    return Status::OK();
  }

  // Performs a versioned request, negotiating the version first if needed.
  Status Call(const Request& req, Response* resp) {
    if (version_prefix_.empty()) {
      Status s = Ping();
      if (!s.ok()) return s;
    }
    return Perform(req, resp);
  }

  Status ExpectStatus(const Request& req, std::initializer_list<long> ok) {
    Response resp;
    Status s = Call(req, &resp);
    if (resp.upload_failed) return Status::Error("the archive stream failed");
    if (!s.ok()) return s;
    if (std::find(ok.begin(), ok.end(), resp.status) == ok.end()) {
      return Status::Error(EngineMessage(resp));
    }
    return Status::OK();
  }

  // A request whose answer is a stream of progress records.
  Status StreamedCall(const Request& req, ProgressErrorScanner* scanner, const char* stopped) {
    Response resp;
    Status s = Call(req, &resp);
    if (resp.stopped_by_reader) return Status::Error(stopped);
    if (resp.upload_failed) return Status::Error("the archive stream failed");
    if (!s.ok()) return s;
    if (resp.status < 200 || resp.status >= 300) return Status::Error(EngineMessage(resp));
    scanner->Finish();
    if (scanner->failed()) return Status::Error(scanner->error());
    return Status::OK();
  }

  Status ReadStringField(const Response& resp, const char* field, std::string* out) {
    nlohmann::json j = nlohmann::json::parse(resp.body, nullptr, false);
    if (!j.is_object() || !j.contains(field) || !j[field].is_string()) {
      return Errorf("unexpected answer of the engine: %s", resp.body.c_str());
    }
    *out = j[field].get<std::string>();
    return Status::OK();
  }

  std::string Escape(const std::string& s) {
    char* e = curl_easy_escape(handle_, s.data(), static_cast<int>(s.size()));
    std::string out = e != nullptr ? e : "";
    curl_free(e);
    return out;
  }

  // Where and how to connect; the options every request shares. `url`
  // and `errbuf` must outlive the transfer.
  void ApplyConnection(CURL* h, const std::string& url, char* errbuf, bool bounded) const {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");  // engine traffic never goes through a proxy
    // Streams may be silent for as long as a container is; keep-alive probes
    // find a TCP peer that vanished without a word.
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     bounded ? kPingConnectTimeoutMs : kConnectTimeoutMs);
    if (bounded) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kPingTimeoutMs);
    if (!endpoint_.unix_socket.empty()) {
      curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, endpoint_.unix_socket.c_str());
    }
    if (endpoint_.tls) {
      curl_easy_setopt(h, CURLOPT_SSLCERT, endpoint_.cert_file.c_str());
      curl_easy_setopt(h, CURLOPT_SSLKEY, endpoint_.key_file.c_str());
      curl_easy_setopt(h, CURLOPT_CAINFO, endpoint_.ca_file.c_str());
      curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    }
  }

  std::string Url(const std::string& path, const std::string& query, bool versioned) const {
    std::string url = endpoint_.base_url + (versioned ? version_prefix_ : "") + path;
    if (!query.empty()) url += "?" + query;
    return url;
  }

  Status Perform(const Request& req, Response* resp) {
    CURL* h = handle_;
    curl_easy_reset(h);  // keeps the open connection for the next request
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string url = Url(req.path, req.query, req.versioned);
    ApplyConnection(h, url, errbuf, req.bounded);

    std::unique_ptr<curl_slist, CurlListDeleter> headers;
    auto add_header = [&headers](const std::string& line) {
      curl_slist* l = curl_slist_append(headers.get(), line.c_str());
      if (l != nullptr) {
        headers.release();
        headers.reset(l);
      }
    };
    // libcurl's default type for a POST makes the engine swallow the body.
    add_header(std::string("Content-Type: ") + req.content_type);
    add_header("Expect:");
    for (const std::string& line : req.headers) add_header(line);

    Transfer transfer{&req, resp, h};
    std::string_view method = req.method;
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      if (req.upload != nullptr) {
        add_header("Transfer-Encoding: chunked");
      } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      }
    } else if (method == "PUT") {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      if (req.upload == nullptr) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t{0});
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method);
    }
    if (req.upload != nullptr) {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp->status);
    // Nothing set above may outlive this call: the header list goes now.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (rc == CURLE_OK) return Status::OK();
    if (resp->stopped_by_reader || resp->upload_failed) return Status::Error("transfer stopped");
    return TransportError(h, rc, errbuf, req.method, req.path);
  }

  Status TransportError(CURL* h, CURLcode rc, const char* errbuf, const char* method,
                        const std::string& path) const {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT) {
      if (!endpoint_.unix_socket.empty() && os_errno != 0) {
        // libcurl names a host and port that a socket does not have.
        detail = "dial unix " + endpoint_.unix_socket +
                 ": connect: " + ErrnoText(static_cast<int>(os_errno));
      }
      return Errorf("cannot connect to the engine at %s: %s", endpoint_.url.c_str(),
                    detail.c_str());
    }
    return Errorf("the connection to the engine at %s failed during %s %s: %s",
                  endpoint_.url.c_str(), method, path.c_str(), detail.c_str());
  }

  EngineEndpoint endpoint_;
  CURL* handle_;
  std::string version_prefix_;      // "/v1.41" once negotiated
  std::unique_ptr<Attach> attach_;  // opened by StartContainer
};

}  // namespace

Status NewCurlEngineClient(const EngineEndpoint& endpoint, std::unique_ptr<EngineClient>* out) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) {
    return Errorf("unable to initialise libcurl: %s", curl_easy_strerror(init));
  }
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return Status::Error("unable to initialise libcurl");
  *out = std::make_unique<CurlEngineClient>(endpoint, handle);
  return Status::OK();
}

}  // namespace qbk
