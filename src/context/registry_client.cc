/*
 * Asks a registry over HTTP whether a tag exists, streams down the single layer behind a tag, or
 * pushes a stream as a one-layer image. Each operation fills a Call and hands it to Send, which
 * runs it through Perform and, on a 401, lets Authorize answer the challenge before performing it
 * once more. The curl callbacks write the status, headers, body and stop reasons into that same
 * Call, and Perform turns a stopped transfer into an error. An HTTP error status is still an OK
 * Status from Perform, so callers check both. The curl handle, the authorization line and the
 * gave-up flag outlast a request, and the flag is never cleared once set.
 */
#include "context/registry_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "cache/sha256.h"
#include "engine/records_json.h"
#include "util/image_name.h"
#include "util/interrupt.h"
#include "util/strings.h"

namespace qbk {
namespace {

// HasTag and FetchLayer send the same list, so a HEAD that finds a tag and the later GET ask for
// the same kinds of manifest.
constexpr char kManifestTypes[] =
    "Accept: application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.v2+json";

// Takes "host[:port]" and compares the host alone: "localhost:5000" is cut to "localhost", and
// "[::1]:5000" to "::1". The answer picks HTTP or HTTPS for the base URL, and in Perform whether
// proxies are bypassed and redirects may use plain HTTP.
bool IsLoopback(const std::string& host_port) {
  std::string host = host_port;
  if (!host.empty() && host[0] == '[') {
    // A bracketed IPv6 address has colons of its own, so it is cut at the bracket and not at the
    // last colon. For "[::1]:5000" the bracket is at 4, and three characters from 1 give "::1".
    host = host.substr(1, host.find(']') - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The host (with its port, when one is written) of an absolute URL, as
// libcurl, which will connect to it, reads it; "" when it reads none.
std::string HostOf(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  std::string out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
    out = host;
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_NO_DEFAULT_PORT) == CURLUE_OK &&
        port != nullptr) {
      out += std::string(":") + port;
    }
  }
  // Both pointers start as null and curl_free accepts null, so this one exit serves a failed parse
  // as well as a full one.
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

std::string Base64(std::string_view data) {
  // Each three bytes, or part of three, become four characters, and EVP_EncodeBlock also writes a
  // closing NUL, hence the extra byte. Five bytes of input need 4 * 2 + 1 = 9, and the returned
  // length of 8 then trims the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The parameters of a challenge: Bearer realm="...",service="...".
std::string Param(const std::string& challenge, const std::string& name) {
  const std::string key = name + "=\"";
  size_t at = 0;
  while ((at = challenge.find(key, at)) != std::string::npos) {
    // A match counts just at the start or after a space or comma. Otherwise a longer parameter
    // name ending in the same letters would be taken for this one. A parameter that is missing or
    // has no closing quote gives "".
    if (at == 0 || challenge[at - 1] == ' ' || challenge[at - 1] == ',') {
      const size_t end = challenge.find('"', at + key.size());
      if (end == std::string::npos) return "";
      return challenge.substr(at + key.size(), end - at - key.size());
    }
    at += key.size();
  }
  return "";
}

// Percent-encodes a value for a query string, so "sha256:ab" becomes "sha256%3Aab". Curl allocates
// the result, which is copied and then freed with curl_free; a failed escape gives "".
struct CurlEscaped {
  std::string operator()(CURL* h, const std::string& s) const {
    char* e = curl_easy_escape(h, s.data(), static_cast<int>(s.size()));
    std::string out = e != nullptr ? e : "";
    curl_free(e);
    return out;
  }
};

// The layer as it is sent: its digest and size, made as it passes.
class CountingSource : public StreamSource {
 public:
  explicit CountingSource(StreamSource* inner) : inner_(inner) {}
  ssize_t Read(char* buffer, size_t size) override {
    // End of stream (0) and errors (negative) pass through unchanged and add nothing to the
    // digest. The digest and size therefore describe the whole layer only once the stream has been
    // read to its end.
    ssize_t n = inner_->Read(buffer, size);
    if (n > 0) {
      digest_.Update(std::string_view(buffer, static_cast<size_t>(n)));
      size_ += static_cast<uint64_t>(n);
    }
    return n;
  }
  std::string digest() { return "sha256:" + digest_.HexDigest(); }
  uint64_t size() const { return size_; }

 private:
  StreamSource* inner_;
  Sha256 digest_;
  uint64_t size_ = 0;
};

}  // namespace

// The caller sets the fields above the status; Perform and the callbacks fill in the rest. The
// upload and sink pointers are borrowed and must outlive the request. Send may perform the same
// Call twice, so the request fields have to stay as they were after the first try.
struct RegistryClient::Call {
  const char* method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::string body;                // a small body, sent whole
  bool has_body = false;           // for POST and PUT
  StreamSource* upload = nullptr;  // or a streamed one, sent chunked
  // Takes the body of a successful answer; without it the body is kept,
  // up to max_answer.
  const std::function<bool(std::string_view)>* sink = nullptr;
  size_t max_answer = 0;
  long timeout_ms = 0;  // when not 0, the whole request ends within it
  // When pace_bytes_per_ms is not 0: past pace_base_ms, the answer must
  // keep up, on average, with that many bytes a millisecond since then.
  long pace_base_ms = 0;
  uint64_t pace_bytes_per_ms = 0;
  void* handle = nullptr;  // CURL*, while it is performed

  long status = 0;
  std::string answer;
  std::string location;
  std::string challenge;
  // A callback can only tell curl to stop, and curl's result code does not say which rule was
  // broken. These flags keep the reason for Perform to report.
  bool sink_stopped = false;
  bool upload_failed = false;
  bool oversize = false;  // the answer held more than max_answer
  bool behind = false;    // the answer fell behind its pace
};

namespace {

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* call = static_cast<RegistryClient::Call*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Curl passes on the headers of every response in a transfer, redirects and interim answers
  // included. A new status line therefore drops the Location and challenge of the response before
  // it, and what remains belongs to the last one. "HTTP/1.1 401 Unauthorized" gives 401.
  if (line.rfind("HTTP/", 0) == 0) {
    const size_t space = line.find(' ');
    call->status =
        space == std::string_view::npos ? 0 : atol(std::string(line.substr(space + 1)).c_str());
    call->location.clear();
    call->challenge.clear();
    return size * n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  const std::string name(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (strcasecmp(name.c_str(), "Location") == 0) call->location = value;
  if (strcasecmp(name.c_str(), "WWW-Authenticate") == 0) call->challenge = value;
  return size * n;
}

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* call = static_cast<RegistryClient::Call*>(user);
  const std::string_view bytes(data, size * n);
  // Only a 2xx body reaches the sink. The body of a 401 goes to the answer instead, so the sink
  // has seen nothing when Send repeats the request.
  if (call->sink != nullptr && call->status / 100 == 2) {
    if (!(*call->sink)(bytes)) {
      call->sink_stopped = true;
      return 0;
    }
    return bytes.size();
  }
  // The subtraction cannot wrap, because the answer starts empty and never grows past max_answer.
  // With a limit of 1000 and 900 bytes held, a piece of 100 fits and one of 101 is refused.
  // Returning 0 for a piece that is not empty makes curl fail the transfer.
  if (bytes.size() > call->max_answer - call->answer.size()) {
    call->oversize = true;
    return 0;
  }
  call->answer.append(bytes);
  return bytes.size();
}

size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  auto* call = static_cast<RegistryClient::Call*>(user);
  ssize_t got = call->upload->Read(buffer, size * n);
  // A read of 0 tells curl that the upload is complete, so an error must be turned into an abort;
  // otherwise a cut-off layer could be ended as if it were whole.
  if (got < 0) {
    call->upload_failed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(got);
}

// Curl calls this regularly during a transfer, even when no data moves, and a non-zero return
// aborts it. That is how an interrupt or a lagging layer stops a request that is waiting on the
// network.
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  if (InterruptRequested()) return 1;
  auto* call = static_cast<RegistryClient::Call*>(user);
  if (call->pace_bytes_per_ms == 0) return 0;
  // The time curl has spent on the request, on its own clock.
  curl_off_t us = 0;
  if (curl_easy_getinfo(static_cast<CURL*>(call->handle), CURLINFO_TOTAL_TIME_T, &us) != CURLE_OK) {
    return 0;
  }
  const int64_t late_ms = static_cast<int64_t>(us / 1000) - call->pace_base_ms;
  if (late_ms <= 0) return 0;
  // With a base of 10000 ms and a pace of 1024, at 12000 ms the transfer is 2000 ms past the base
  // and must have brought 2048000 bytes. Within the base time nothing is due.
  const uint64_t due = static_cast<uint64_t>(late_ms) * call->pace_bytes_per_ms;
  if (static_cast<uint64_t>(dlnow) >= due) return 0;
  call->behind = true;
  return 1;
}

}  // namespace

// For a host of "localhost:5000" in "localhost:5000/cache/x", the name is what follows the slash,
// "cache/x". A failed curl_easy_init leaves a null handle, which Perform reports when a request is
// made.
RegistryClient::RegistryClient(std::string repo, RegistryAuth auth, RegistryLimits limits)
    : auth_(std::move(auth)), limits_(limits), handle_(curl_easy_init()) {
  host_ = serverOfRepo(repo);
  name_ = host_.empty() ? repo : repo.substr(host_.size() + 1);
  base_ = (IsLoopback(host_) ? "http://" : "https://") + host_;
}

RegistryClient::~RegistryClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

bool RegistryClient::Reaches(const std::string& repo) {
  const std::string host = serverOfRepo(repo);
  if (host.empty() || host.find_first_not_of(
                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") !=
                          std::string::npos) {
    return false;
  }
  // A repository's path: lower-case letters, digits, ".", "_", "-" and
  // "/" between parts, none of them "." or ".."; nothing that would change
  // what a URL made of it means. Another is left to the engine to judge.
  const std::string name = repo.substr(host.size() + 1);
  if (name.empty() ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-/") != std::string::npos) {
    return false;
  }
  // The bound is <= so that a trailing slash is caught: in "a/" the first part ends at 1, the next
  // starts at 2, which is the size, and that empty part is refused. After a last part that is not
  // empty, start is size + 1 and the loop ends.
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Used on the Location of each upload step before the next request goes there. On an error *url is
// left untouched.
Status RegistryClient::UrlOf(const std::string& location, std::string* url) const {
  if (location.empty())
    return Errorf("the registry [%s] gave no place to upload to", host_.c_str());
  // The base is put in front of anything starting with a slash, so even "//other/x" stays a path
  // on this registry and does not name another host.
  if (location[0] == '/') {
    *url = base_ + location;
    return Status::OK();
  }
  // An upload elsewhere would take the credentials there.
  if (HostOf(location) != host_ || location.rfind(base_, 0) != 0) {
    return Errorf("the registry [%s] sends uploads to another place", host_.c_str());
  }
  *url = location;
  return Status::OK();
}

// Runs one request and returns OK whenever an HTTP answer arrived, whatever its status. An error
// means that the transfer itself failed or was stopped.
Status RegistryClient::Perform(Call* call) {
  CURL* h = static_cast<CURL*>(handle_);
  if (h == nullptr) return Status::Error("the registry cannot be reached: no HTTP client");
  // The reset also clears every option, so nothing of the previous request, such as its method or
  // its body, leaks into this one; all that a request needs must be set again below.
  curl_easy_reset(h);  // keeps the connection
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, call->url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, call);
  call->handle = h;
  // However the registry stalls or trickles, a request ends.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits_.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits_.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits_.low_speed_seconds);
  // A layer brings its own time limit, and a request without body, upload or sink gets the small
  // one. Requests that send something have no total limit, since their length depends on the data;
  // the connect and low-speed limits above still end them.
  if (call->timeout_ms > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, call->timeout_ms);
  } else if (call->sink == nullptr && !call->has_body && call->upload == nullptr) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limits_.small_timeout_ms);
  }
  call->max_answer = limits_.max_answer;
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (IsLoopback(host_)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // A blob may be served from elsewhere; a custom Authorization header is
  // never sent to another host.
  if (call->sink != nullptr) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, IsLoopback(host_) ? "http,https" : "https");
  }
  curl_slist* headers = nullptr;
  std::vector<std::string> lines = call->headers;
  if (!authorization_.empty()) lines.push_back(authorization_);
  // A header with no value after the colon makes curl leave it out, so an upload does not pause
  // for the server's "100 Continue".
  lines.push_back("Expect:");
  if (call->upload != nullptr) lines.push_back("Transfer-Encoding: chunked");
  for (const std::string& line : lines) {
    if (curl_slist* l = curl_slist_append(headers, line.c_str())) headers = l;
  }
  if (call->upload != nullptr) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, call);
  } else if (call->has_body) {
    // Curl keeps this pointer and does not copy the body, so call->body must stay unchanged until
    // the transfer ends. The explicit size lets an empty body go out with length 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call->body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call->body.size()));
  }
  // HEAD needs NOBODY, not just the method's name, or curl would wait for a body that never comes.
  // For a streamed upload, which curl would send as PUT, the custom request puts PATCH in its
  // place.
  if (std::string_view(call->method) == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (std::string_view(call->method) != "GET" || call->has_body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call->method);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, call);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, call);
  call->answer.clear();
  const CURLcode rc = curl_easy_perform(h);
  // The handle lives on after the list is freed, so it must first stop pointing to it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (rc == CURLE_OK) return Status::OK();
  // The specific reasons are tested before the general curl codes, which would otherwise hide them
  // behind "cannot be reached". A stopped sink or a failed read is a local matter and does not
  // give the registry up; a broken pace, size or time limit does.
  if (rc == CURLE_ABORTED_BY_CALLBACK && InterruptRequested()) return Status::Interrupted();
  if (call->sink_stopped) return Status::Error("the shared entry could not be kept");
  if (call->upload_failed) return Status::Error("the shared entry could not be read");
  if (call->behind) {
    gave_up_ = true;
    return Errorf("the registry [%s] sends too slowly: less than %llu KiB/s on average",
                  host_.c_str(),
                  static_cast<unsigned long long>(call->pace_bytes_per_ms * 1000 / 1024));
  }
  if (call->oversize) {
    gave_up_ = true;
    return Errorf("the registry [%s] sent an answer of more than %zu bytes", host_.c_str(),
                  call->max_answer);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    gave_up_ = true;
    return Errorf("the registry [%s] answers too slowly: %s", host_.c_str(),
                  errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  }
  return Errorf("the registry [%s] cannot be reached: %s", host_.c_str(),
                errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
}

// Leaves in authorization_ the header line that Perform adds to later requests. Basic is answered
// from the login at once; Bearer first needs a token for this repository and scope, fetched over
// the same handle.
Status RegistryClient::Authorize(const std::string& challenge, const char* scope) {
  const bool has_login = !auth_.username.empty() || !auth_.password.empty();
  if (strncasecmp(challenge.c_str(), "Basic", 5) == 0) {
    if (!has_login) return Errorf("the registry [%s] asks for credentials", host_.c_str());
    authorization_ = "Authorization: Basic " + Base64(auth_.username + ":" + auth_.password);
    return Status::OK();
  }
  if (strncasecmp(challenge.c_str(), "Bearer", 6) != 0) {
    return Errorf("the registry [%s] asks for an unknown kind of login", host_.c_str());
  }
  const std::string realm = Param(challenge, "realm");
  const std::string realm_host = HostOf(realm);
  // The realm comes from the registry's answer, so its scheme is checked before it is asked:
  // HTTPS, or plain HTTP on the loopback.
  if (realm.rfind("https://", 0) != 0 &&
      !(realm.rfind("http://", 0) == 0 && IsLoopback(realm_host))) {
    return Errorf("the registry [%s] names a token service that is not safe to ask", host_.c_str());
  }
  CURL* h = static_cast<CURL*>(handle_);
  Call token;
  // A realm that already has a query is extended with "&". For the name "cache/x" and the scope
  // "pull", the last parameter is "repository%3Acache%2Fx%3Apull".
  token.url = realm + (realm.find('?') == std::string::npos ? "?" : "&") +
              "service=" + CurlEscaped()(h, Param(challenge, "service")) +
              "&scope=" + CurlEscaped()(h, "repository:" + name_ + ":" + scope);
  // Perform adds whatever this member holds, so an older token must be gone before the token
  // service is asked.
  authorization_.clear();
  // The credentials go to the registry's own host only.
  if (has_login && realm_host == host_) {
    authorization_ = "Authorization: Basic " + Base64(auth_.username + ":" + auth_.password);
  }
  // Perform is used and not Send, so a 401 from the token service ends here and does not start
  // another round of login. The line is cleared afterwards whatever the result, so the Basic login
  // made for this request does not go with later ones.
  Status s = Perform(&token);
  authorization_.clear();
  if (!s.ok()) return s;
  if (token.status != 200) {
    return Errorf("the registry [%s] refused a token: %ld", host_.c_str(), token.status);
  }
  const std::string value = ReadTokenAnswer(token.answer);
  // The token becomes part of a header line, and a line break in it would end that line and begin
  // another.
  if (value.empty() || value.find_first_of("\r\n") != std::string::npos) {
    return Errorf("the registry [%s] gave no token", host_.c_str());
  }
  authorization_ = "Authorization: Bearer " + value;
  return Status::OK();
}

Status RegistryClient::Send(Call* call, const char* scope) {
  Status s = Perform(call);
  // A streamed upload is not repeated, because its source has already been read from; the 401 goes
  // back to the caller. A second 401 on other requests is likewise returned as a status.
  if (!s.ok() || call->status != 401 || call->upload != nullptr) return s;
  s = Authorize(call->challenge, scope);
  if (!s.ok()) return s;
  return Perform(call);
}

Status RegistryClient::HasTag(const std::string& tag, bool* there) {
  *there = false;
  Call head;
  head.method = "HEAD";
  head.url = base_ + "/v2/" + name_ + "/manifests/" + tag;
  head.headers.push_back(kManifestTypes);
  Status s = Send(&head, "pull");
  if (!s.ok()) return s;
  // A missing tag is an ordinary answer, OK with *there false, so callers can tell it from a
  // registry that failed.
  if (head.status == 404) return Status::OK();
  if (head.status != 200) {
    return Errorf("the registry [%s] answered %ld", host_.c_str(), head.status);
  }
  *there = true;
  return Status::OK();
}

// The bytes reach the sink before the digest can be checked, so the caller must discard what it
// received unless the result is OK and *found is true.
Status RegistryClient::FetchLayer(const std::string& tag, uint64_t max_size,
                                  const std::function<bool(std::string_view)>& sink, bool* found) {
  *found = false;
  Call manifest;
  manifest.url = base_ + "/v2/" + name_ + "/manifests/" + tag;
  manifest.headers.push_back(kManifestTypes);
  Status s = Send(&manifest, "pull");
  if (!s.ok()) return s;
  if (manifest.status == 404) return Status::OK();
  if (manifest.status != 200) {
    return Errorf("the registry [%s] answered %ld", host_.c_str(), manifest.status);
  }
  std::string digest;
  int64_t size = -1;
  (void)ReadOneLayerManifest(manifest.answer, &digest, &size);  // checked below
  // A manifest that could not be read leaves the size at -1 or the digest empty and is refused
  // here. The check also comes before the digest is put into the blob's URL.
  if (!IsSha256Digest(digest) || size < 0) {
    return Errorf("the shared entry [%s] is not one of ours", tag.substr(0, 12).c_str());
  }
  if (static_cast<uint64_t>(size) > max_size) {
    gave_up_ = true;
    return Errorf("the shared entry [%s] declares %lld bytes, more than the cache may hold",
                  tag.substr(0, 12).c_str(), static_cast<long long>(size));
  }
  // Never more than the manifest said: a registry cannot fill the disk.
  Sha256 check;
  int64_t got = 0;
  bool over = false;
  const std::function<bool(std::string_view)> through = [&](std::string_view bytes) {
    // The piece is counted before it is passed on, so one that crosses the limit is refused whole:
    // with 100 bytes declared and 90 received, a piece of 20 gives 110 and none of it reaches the
    // sink.
    got += static_cast<int64_t>(bytes.size());
    if (got > size) {
      over = true;
      return false;
    }
    check.Update(bytes);
    return sink(bytes);
  };
  Call blob;
  blob.url = base_ + "/v2/" + name_ + "/blobs/" + digest;
  blob.sink = &through;
  // With the default limits, a layer of 10 MiB gets 10000 + 10485760 / 1024 = 20240 ms.
  blob.timeout_ms =
      limits_.layer_base_ms + static_cast<long>(static_cast<uint64_t>(size) /
                                                std::max<uint64_t>(limits_.layer_bytes_per_ms, 1));
  // However large it says it is, a layer that falls behind its average
  // pace is given up then, not at the end of the time its size allows.
  blob.pace_base_ms = limits_.layer_base_ms;
  // At least 1, because OnProgress takes 0 to mean that no pace is set; the division above is
  // guarded the same way.
  blob.pace_bytes_per_ms = std::max<uint64_t>(limits_.layer_bytes_per_ms, 1);
  s = Send(&blob, "pull");
  // Tested before the status, since refusing a piece makes Perform report that the entry could not
  // be kept, which would blame the sink for the registry's excess.
  if (over) {
    gave_up_ = true;
    return Errorf("the registry [%s] sent more than the %lld bytes the shared entry [%s] declares",
                  host_.c_str(), static_cast<long long>(size), tag.substr(0, 12).c_str());
  }
  if (!s.ok()) return s;
  if (blob.status != 200)
    return Errorf("the registry [%s] answered %ld", host_.c_str(), blob.status);
  // This also catches a body shorter than declared, which the count above lets through.
  if ("sha256:" + check.HexDigest() != digest) {
    gave_up_ = true;
    return Errorf("the shared entry [%s] does not match its digest", tag.substr(0, 12).c_str());
  }
  *found = true;
  return Status::OK();
}

// The order matters: the config is built from the layer's digest, and the manifest from the
// digests and sizes of both. The manifest goes last, so the tag is not set when either upload
// fails.
Status RegistryClient::PushLayer(const std::string& tag, StreamSource* layer) {
  // A blob is uploaded in a session: opened, sent, then closed with its
  // digest.
  auto upload = [&](StreamSource* streamed, const std::string& whole, std::string* digest,
                    uint64_t* size) {
    Call open;
    open.method = "POST";
    open.url = base_ + "/v2/" + name_ + "/blobs/uploads/";
    open.has_body = true;
    Status s = Send(&open, "pull,push");
    if (s.ok() && open.status != 202) {
      s = Errorf("the registry [%s] answered %ld", host_.c_str(), open.status);
    }
    std::string url;
    if (s.ok()) s = UrlOf(open.location, &url);
    if (!s.ok()) return s;
    if (streamed != nullptr) {
      CountingSource counted(streamed);
      Call send;
      send.method = "PATCH";
      send.url = url;
      send.headers.push_back("Content-Type: application/octet-stream");
      send.upload = &counted;
      s = Send(&send, "pull,push");
      if (s.ok() && send.status != 202) {
        s = Errorf("the registry [%s] answered %ld", host_.c_str(), send.status);
      }
      // The answer to the PATCH names where the session goes on, and the closing PUT must use that
      // place, not the first one.
      if (s.ok()) s = UrlOf(send.location, &url);
      if (!s.ok()) return s;
      *digest = counted.digest();
      *size = counted.size();
    } else {
      *digest = "sha256:" + Sha256Hex(whole);
      *size = whole.size();
    }
    // A streamed layer has been sent by now, so its PUT has an empty body and just names the
    // digest. The config skips the PATCH and travels whole in this body.
    Call close;
    close.method = "PUT";
    // The session's URL may carry a query of its own, which has to be kept: "/u/1?s=2" becomes
    // "/u/1?s=2&digest=...".
    close.url = url + (url.find('?') == std::string::npos ? "?" : "&") +
                "digest=" + CurlEscaped()(static_cast<CURL*>(handle_), *digest);
    close.headers.push_back("Content-Type: application/octet-stream");
    close.body = whole;
    close.has_body = true;
    s = Send(&close, "pull,push");
    if (s.ok() && close.status != 201) {
      s = Errorf("the registry [%s] answered %ld", host_.c_str(), close.status);
    }
    return s;
  };
  std::string layer_digest;
  uint64_t layer_size = 0;
  Status s = upload(layer, "", &layer_digest, &layer_size);
  if (!s.ok()) return s;
  const std::string config = OneLayerConfigJson(layer_digest);
  std::string config_digest;
  uint64_t config_size = 0;
  s = upload(nullptr, config, &config_digest, &config_size);
  if (!s.ok()) return s;
  Call manifest;
  manifest.method = "PUT";
  manifest.url = base_ + "/v2/" + name_ + "/manifests/" + tag;
  manifest.headers.push_back("Content-Type: application/vnd.oci.image.manifest.v1+json");
  manifest.body = OneLayerManifestJson(config_digest, config_size, layer_digest, layer_size);
  manifest.has_body = true;
  s = Send(&manifest, "pull,push");
  if (s.ok() && manifest.status != 201) {
    s = Errorf("the registry [%s] answered %ld", host_.c_str(), manifest.status);
  }
  return s;
}

}  // namespace qbk
