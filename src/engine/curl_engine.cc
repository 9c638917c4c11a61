#include "engine/curl_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/container_config_json.h"
#include "engine/curl_transport.h"
#include "engine/stream_codec.h"
#include "util/line_buffer.h"
#include "util/strings.h"

namespace qbk {
namespace {

// API versions: the oldest we speak and the newest whose changes we have
// reviewed. The client speaks the lower of the engine's maximum and ours.
constexpr int kMinApiMinor = 41;
constexpr int kMaxApiMinor = 44;

std::string DumpJson(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class CurlEngineClient : public EngineClient {
 public:
  explicit CurlEngineClient(EngineEndpoint endpoint) : transport_(std::move(endpoint)) {}
  CurlEngineClient(const CurlEngineClient&) = delete;
  CurlEngineClient& operator=(const CurlEngineClient&) = delete;

  const std::string& Endpoint() const override { return transport_.endpoint().url; }

  Status Ping() override {
    Request req;
    req.path = "/_ping";
    req.versioned = false;
    req.bounded = true;
    Response resp;
    Status s = Perform(req, &resp);
    if (!s.ok()) return s;
    if (resp.status != 200) {
      return Errorf("engine at %s answered the ping with HTTP %ld: %s",
                    transport_.endpoint().url.c_str(), resp.status, EngineMessage(resp).c_str());
    }
    libpod_.store(resp.libpod);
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
    TakeAttach(id);  // an earlier start's, never followed
    std::unique_ptr<AttachStream> attach;
    if (NegotiateOnce().ok()) attach = transport_.OpenAttach(id);
    Request req;
    req.method = "POST";
    req.path = "/containers/" + EscapePath(id) + "/start";
    Response resp;
    Status s = Call(req, &resp);
    if (s.ok() && resp.status != 204 && resp.status != 304) s = Status::Error(EngineMessage(resp));
    if (s.ok() && attach != nullptr) {
      std::lock_guard<std::mutex> lock(attach_mu_);
      attached_[id] = std::move(attach);
    }
    return s;
  }

  Status ContainerLogs(const std::string& id, bool tty, StreamSink* out, StreamSink* err) override {
    if (std::unique_ptr<AttachStream> attach = TakeAttach(id)) {
      return attach->Stream(tty, out, err);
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
    if (s.IsInterrupted()) return s;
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
    Status s = NegotiateOnce();
    if (!s.ok()) return s;
    if (libpod_.load()) return WaitPodmanContainer(id, exit_code);
    Request req;
    req.method = "POST";
    req.path = "/containers/" + EscapePath(id) + "/wait";
    req.query = "condition=not-running";
    Response resp;
    s = Call(req, &resp);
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

  Status StopContainer(const std::string& id, int grace_seconds) override {
    Request req;
    req.method = "POST";
    req.path = "/containers/" + EscapePath(id) + "/stop";
    req.query = "t=" + std::to_string(grace_seconds);
    return ExpectStatus(req, {204, 304});
  }

  Status RemoveContainer(const std::string& id, bool force, bool remove_volumes) override {
    TakeAttach(id);  // its output, never followed, is not kept for ever
    Request req;
    req.method = "DELETE";
    req.path = "/containers/" + EscapePath(id);
    req.query = std::string("force=") + (force ? "1" : "0") + "&v=" + (remove_volumes ? "1" : "0");
    return ExpectStatus(req, {204});
  }

  Status PullImage(const std::string& image, const RegistryAuth& auth,
                   ProgressObserver* progress) override {
    Request req;
    req.method = "POST";
    req.path = "/images/create";
    req.query = "fromImage=" + Escape(image);
    if (!auth.empty()) req.headers.push_back("X-Registry-Auth: " + RegistryAuthHeaderValue(auth));
    ProgressDecoder decoder(progress);
    req.on_data = [&](std::string_view bytes) {
      decoder.Feed(bytes);
      return true;
    };
    long status = 0;
    Status s = StreamedCall(req, &decoder, &status);
    // The engine found no such image in the registry: told by the status,
    // never by the message, which a registry writes; by an engine that
    // answers 200 whatever happens, by the registry's code where the
    // engine puts it.
    if (!s.ok() && (status == 404 || (status == 200 && IsNotFoundRecord(image, s.message())))) {
      return Status::NoSuchImage(s.message());
    }
    return s;
  }

  Status PushImage(const std::string& name, const std::string& tag, const RegistryAuth& auth,
                   ProgressObserver* progress) override {
    Request req;
    req.method = "POST";
    req.path = "/images/" + EscapePath(name) + "/push";
    req.query = "tag=" + Escape(tag);
    // Always sent: engines before 29 read credentials from the body without it.
    req.headers.push_back("X-Registry-Auth: " + RegistryAuthHeaderValue(auth));
    ProgressDecoder decoder(progress);
    req.on_data = [&](std::string_view bytes) {
      decoder.Feed(bytes);
      return true;
    };
    return StreamedCall(req, &decoder);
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
    req.finish_once_sent = true;
    ProgressDecoder decoder;
    req.on_data = [&](std::string_view bytes) {
      decoder.Feed(bytes);
      return true;
    };
    return StreamedCall(req, &decoder);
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

  Status ArchiveFromContainer(const std::string& id, const std::string& path,
                              StreamSink* tar) override {
    Request req;
    req.path = "/containers/" + EscapePath(id) + "/archive";
    req.query = "path=" + Escape(path);
    req.on_data = [tar](std::string_view bytes) { return tar->Write(bytes); };
    Response resp;
    Status s = Call(req, &resp);
    if (!s.ok()) return s;
    if (resp.stopped_by_reader) return Status::Error("the archive was not taken");
    if (resp.status != 200) return Status::Error(EngineMessage(resp));
    return Status::OK();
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
    // Podman leaves the body unread and takes the image's settings from the
    // container and from these.
    Status s = NegotiateOnce();
    if (!s.ok()) return s;
    if (libpod_.load()) {
      for (const std::string& change : CommitChanges(config)) {
        req.query += "&changes=" + Escape(change);
      }
    }
    Response resp;
    s = Call(req, &resp);
    if (!s.ok()) return s;
    if (resp.status != 201) return Status::Error(EngineMessage(resp));
    s = ReadStringField(resp, "Id", image_id);
    // Podman leaves out the digest's algorithm.
    if (s.ok() && image_id->find(':') == std::string::npos) *image_id = "sha256:" + *image_id;
    return s;
  }

  Status InspectImage(const std::string& name, Config* config) override {
    Response resp;
    Status s = GetImage(name, &resp);
    if (!s.ok()) return s;
    nlohmann::json j = nlohmann::json::parse(resp.body, nullptr, false);
    if (!j.is_object()) return Errorf("unexpected answer of the engine: %s", resp.body.c_str());
    *config = Config();
    auto settings = j.find("Config");
    if (settings == j.end() || settings->is_null()) return Status::OK();
    return ConfigFromJson(*settings, config);
  }

  Status ImageID(const std::string& name, std::string* id) override {
    Response resp;
    Status s = GetImage(name, &resp);
    if (s.ok()) s = ReadStringField(resp, "Id", id);
    // Podman leaves out the digest's algorithm.
    if (s.ok() && id->find(':') == std::string::npos) *id = "sha256:" + *id;
    return s;
  }

  // The engine's record of image `name`, answered with 200.
  Status GetImage(const std::string& name, Response* resp) {
    Request req;
    req.path = "/images/" + EscapePath(name) + "/json";
    Status s = Call(req, resp);
    if (!s.ok()) return s;
    if (resp->status == 404) return Status::NoSuchImage(EngineMessage(*resp));
    if (resp->status != 200) return Status::Error(EngineMessage(*resp));
    return Status::OK();
  }

  Status ListImages(std::vector<std::string>* names) override {
    Request req;
    req.path = "/images/json";
    Response resp;
    Status s = Call(req, &resp);
    if (!s.ok()) return s;
    if (resp.status != 200) return Status::Error(EngineMessage(resp));
    nlohmann::json j = nlohmann::json::parse(resp.body, nullptr, false);
    if (!j.is_array()) return Errorf("unexpected answer of the engine: %s", resp.body.c_str());
    names->clear();
    for (const nlohmann::json& image : j) {
      if (!image.is_object()) continue;
      auto tags = image.find("RepoTags");
      if (tags == image.end() || !tags->is_array()) continue;
      for (const nlohmann::json& tag : *tags) {
        if (tag.is_string() && tag.get<std::string>() != "<none>:<none>") {
          names->push_back(tag.get<std::string>());
        }
      }
    }
    return Status::OK();
  }

  Status RemoveImage(const std::string& name) override {
    Request req;
    req.method = "DELETE";
    req.path = "/images/" + EscapePath(name);
    Response resp;
    Status s = Call(req, &resp);
    if (!s.ok()) return s;
    if (resp.status == 404) return Status::NoSuchImage(EngineMessage(resp));
    if (resp.status != 200) return Status::Error(EngineMessage(resp));
    return Status::OK();
  }

 private:
  Status Negotiate(const std::string& header) {
    int major = 1, minor = kMinApiMinor;
    if (!header.empty() && std::sscanf(header.c_str(), "%d.%d", &major, &minor) != 2) {
      return Errorf("the engine at %s announced an unreadable API version [%s]",
                    transport_.endpoint().url.c_str(), header.c_str());
    }
    if (major < 1 || (major == 1 && minor < kMinApiMinor)) {
      return Errorf("the engine at %s speaks API version %d.%d; quillbeck needs 1.%d or newer",
                    transport_.endpoint().url.c_str(), major, minor, kMinApiMinor);
    }
    int use = major > 1 ? kMaxApiMinor : std::min(minor, kMaxApiMinor);
    transport_.set_version_prefix("/v1." + std::to_string(use));
    return Status::OK();
  }

  // Podman's compatible wait answers only once its out-of-process clean-up
  // has let go of the container, half a second or more after the exit. Its
  // own wait answers as soon as the exit code is known; the body is the code.
  Status WaitPodmanContainer(const std::string& id, int64_t* exit_code) {
    Request req;
    req.method = "POST";
    req.path = "/libpod/containers/" + EscapePath(id) + "/wait";
    req.query = "condition=exited&interval=10ms";
    Response resp;
    Status s = Call(req, &resp);
    if (!s.ok()) return s;
    if (resp.status != 200) return Status::Error(EngineMessage(resp));
    std::string_view body = TrimSpace(resp.body);
    int64_t code = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), code);
    if (body.empty() || ec != std::errc() || end != body.data() + body.size()) {
      return Errorf("unexpected answer of the engine to a wait request: %s", resp.body.c_str());
    }
    *exit_code = code;
    return Status::OK();
  }

  // Pings the engine unless that was done: negotiates the API version and
  // learns which engine answers. One thread pings while the others that
  // need the version wait for its answer; a failed negotiation is tried
  // again by the next call.
  Status NegotiateOnce() {
    std::lock_guard<std::mutex> lock(negotiate_mu_);
    return transport_.version_prefix().empty() ? Ping() : Status::OK();
  }

  // The attach stream StartContainer opened for container `id`, taken out
  // of the client; null when there is none.
  std::unique_ptr<AttachStream> TakeAttach(const std::string& id) {
    std::lock_guard<std::mutex> lock(attach_mu_);
    auto it = attached_.find(id);
    if (it == attached_.end()) return nullptr;
    std::unique_ptr<AttachStream> attach = std::move(it->second);
    attached_.erase(it);
    return attach;
  }

  // Performs a versioned request, negotiating the version first if needed.
  Status Call(const Request& req, Response* resp) {
    Status s = NegotiateOnce();
    if (!s.ok()) return s;
    return Perform(req, resp);
  }

  Status ExpectStatus(const Request& req, std::initializer_list<long> ok) {
    Response resp;
    Status s = Call(req, &resp);
    if (s.IsInterrupted()) return s;
    if (resp.upload_failed) return Status::Error("the archive stream failed");
    if (!s.ok()) return s;
    if (std::find(ok.begin(), ok.end(), resp.status) == ok.end()) {
      return Status::Error(EngineMessage(resp));
    }
    return Status::OK();
  }

  // A request whose answer is a stream of progress records.
  // *status: the answer's status, when asked for.
  Status StreamedCall(const Request& req, ProgressDecoder* decoder, long* status = nullptr) {
    Response resp;
    Status s = Call(req, &resp);
    if (status != nullptr) *status = resp.status;
    // However the stream ended: a record cut off is reported.
    decoder->Finish();
    if (s.IsInterrupted()) return s;
    if (resp.upload_failed) return Status::Error("the archive stream failed");
    if (!s.ok()) return s;
    if (resp.status < 200 || resp.status >= 300) return Status::Error(EngineMessage(resp));
    if (decoder->failed()) return Status::Error(decoder->error());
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

  static std::string Escape(const std::string& s) { return CurlTransport::Escape(s); }
  Status Perform(const Request& req, Response* resp) { return transport_.Perform(req, resp); }

  CurlTransport transport_;
  std::atomic<bool> libpod_{false};  // the engine is Podman's service
  // Held while NegotiateOnce pings.
  std::mutex negotiate_mu_;
  // The attach streams StartContainer opened, by container, until
  // ContainerLogs or RemoveContainer of the container takes them.
  std::mutex attach_mu_;
  std::map<std::string, std::unique_ptr<AttachStream>> attached_;  // guarded by attach_mu_
};

}  // namespace

Status NewCurlEngineClient(const EngineEndpoint& endpoint, std::unique_ptr<EngineClient>* out) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) {
    return Errorf("unable to initialise libcurl: %s", curl_easy_strerror(init));
  }
  *out = std::make_unique<CurlEngineClient>(endpoint);
  return Status::OK();
}

}  // namespace qbk
