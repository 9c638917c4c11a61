/*
 * Turns an engine URL, or the environment variables that name one, into an EngineEndpoint.
 * EngineEndpointFromEnv picks the URL, lets ParseEngineUrl split and check it, then adds the TLS
 * files and switches the base URL to https. Both build a local endpoint and move it to *out only
 * on success, so a failed call leaves *out as it was.
 */
#include "engine/endpoint.h"

#include <sys/stat.h>

#include <cerrno>

#include "util/strings.h"

namespace qbk {

const char kDefaultEngineUrl[] = "unix:///var/run/docker.sock";

Status ParseEngineUrl(const std::string& url, const Env& env, EngineEndpoint* out) {
  EngineEndpoint ep;
  ep.env = &env;
  ep.url = url;
  std::string scheme = "tcp";
  std::string rest = url;
  size_t sep = url.find("://");
  if (sep != std::string::npos) {
    scheme = url.substr(0, sep);
    rest = url.substr(sep + 3);
  }
  if (scheme == "unix") {
    if (rest.empty()) return Errorf("no socket path in engine URL [%s]", url.c_str());
    ep.unix_socket = rest;
    // The socket carries the connection, but an HTTP URL still needs a host.
    ep.base_url = "http://localhost";
    *out = std::move(ep);
    return Status::OK();
  }
  if (scheme != "tcp" && scheme != "http" && scheme != "https") {
    return Errorf("unsupported scheme [%s] in engine URL [%s]", scheme.c_str(), url.c_str());
  }
  std::string hostport = rest;
  std::string prefix;
  size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    hostport = rest.substr(0, slash);
    prefix = rest.substr(slash);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  }
  if (hostport.empty() || hostport[0] == ':') {
    return Errorf("no host in engine URL [%s]", url.c_str());
  }
  if (scheme == "tcp") {
    // A port is the part after the last colon outside IPv6 brackets.
    size_t colon = hostport.rfind(':');
    // In "[::1]" the last colon (2) is before the bracket (4), so ":2375" is added; in "[::1]:7"
    // colon 5 is after it, so 7 stays.
    size_t bracket = hostport.rfind(']');
    bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    if (!has_port) hostport += ":2375";
    scheme = "http";
  }
  ep.base_url = scheme + "://" + hostport + prefix;
  *out = std::move(ep);
  return Status::OK();
}

Status EngineEndpointFromEnv(const Env& env, EngineEndpoint* out) {
  const char* host = env.Getenv("DOCKER_HOST");
  std::string url = host != nullptr && *host != '\0' ? host : kDefaultEngineUrl;
  EngineEndpoint ep;
  Status s = ParseEngineUrl(url, env, &ep);
  if (!s.ok()) return s;
  const char* verify = env.Getenv("DOCKER_TLS_VERIFY");
  // Any non-empty value counts, even "0".
  if (verify != nullptr && *verify != '\0') {
    std::string dir;
    const char* cert_path = env.Getenv("DOCKER_CERT_PATH");
    if (cert_path != nullptr && *cert_path != '\0') {
      dir = cert_path;
    } else {
      const char* home = env.Getenv("HOME");
      dir = std::string(home != nullptr ? home : "") + "/.docker";
    }
    ep.tls = true;
    ep.ca_file = dir + "/ca.pem";
    ep.cert_file = dir + "/cert.pem";
    ep.key_file = dir + "/key.pem";
    // Checked in this order, so the first missing file is the one reported.
    for (const std::string* file : {&ep.ca_file, &ep.cert_file, &ep.key_file}) {
      struct stat st;
      if (stat(file->c_str(), &st) != 0) {
        return Errorf("open %s: %s", file->c_str(), ErrnoText(errno).c_str());
      }
    }
    if (StartsWith(ep.base_url, "http://") && ep.unix_socket.empty()) {
      ep.base_url = "https://" + ep.base_url.substr(7);
    }
  }
  *out = std::move(ep);
  return Status::OK();
}

}  // namespace qbk
