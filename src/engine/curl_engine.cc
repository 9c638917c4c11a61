#include "engine/curl_engine.h"

#include <curl/curl.h>

#include <mutex>

#include "util/strings.h"

namespace qbk {
namespace {

// How long the ping may take to connect and to finish. Only the ping is
// bounded in total: other calls (logs, wait) last as long as the container.
constexpr long kPingConnectTimeoutMs = 5000;
constexpr long kPingTimeoutMs = 10000;

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * count;
  // A ping answers "OK"; keep a bounded prefix of anything else for messages.
  if (body->size() < 4096) body->append(data, std::min(n, 4096 - body->size()));
  return n;
}

class CurlEngineClient : public EngineClient {
 public:
  explicit CurlEngineClient(EngineEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  const std::string& Endpoint() const override { return endpoint_.url; }

  Status Ping() override {
    CurlHandle h(curl_easy_init());
    if (!h) return Status::Error("unable to initialise libcurl");
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    Configure(h.get(), errbuf);
    std::string url = endpoint_.base_url + "/_ping";
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, kPingConnectTimeoutMs);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, kPingTimeoutMs);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(h.get());
    if (rc != CURLE_OK) return TransportError(h.get(), rc, errbuf);
    long code = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      return Errorf("engine at %s answered the ping with HTTP %ld: %s", endpoint_.url.c_str(), code,
                    body.c_str());
    }
    return Status::OK();
  }

 private:
  // Options every request of this client shares.
  void Configure(CURL* h, char* errbuf) const {
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Engine traffic never goes through a proxy from the environment.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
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

  Status TransportError(CURL* h, CURLcode rc, const char* errbuf) const {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    if (!endpoint_.unix_socket.empty() && rc == CURLE_COULDNT_CONNECT && os_errno != 0) {
      // libcurl names a host and port that a socket does not have.
      detail = "dial unix " + endpoint_.unix_socket + ": connect: " +
               ErrnoText(static_cast<int>(os_errno));
    }
    return Errorf("cannot connect to the engine at %s: %s", endpoint_.url.c_str(), detail.c_str());
  }

  EngineEndpoint endpoint_;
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
