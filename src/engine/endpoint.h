// Where the engine is and how to reach it: a Unix socket, or HTTP(S) on a
// host and port, with TLS client certificates when the environment asks.
#ifndef QUILLBECK_ENGINE_ENDPOINT_H_
#define QUILLBECK_ENGINE_ENDPOINT_H_

#include <string>

#include "util/env.h"
#include "util/status.h"

namespace qbk {

// The engine URL of the command line's default.
extern const char kDefaultEngineUrl[];

struct EngineEndpoint {
  std::string url;          // the endpoint text as given
  std::string unix_socket;  // the socket path for unix:// endpoints, else empty
  std::string base_url;     // "http://localhost" for sockets, else scheme://host:port[/prefix]
  bool tls = false;         // client certificates below are used
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  // How long the engine may take to answer an attach request before a
  // container's output is followed through its log instead.
  int attach_answer_timeout_ms = 10000;
  // The process whose steady clock times that wait; not owned, and given
  // by the parse.
  const Env* env = nullptr;
};

// Parses an engine URL: unix://PATH, tcp://HOST[:PORT][/PREFIX],
// http://..., https://...; without "://" tcp is meant. tcp without a port
// means 2375. Fails on an empty socket path or host, or another scheme.
// `env` (not owned) times the client's waits.
Status ParseEngineUrl(const std::string& url, const Env& env, EngineEndpoint* out);

// The endpoint from the environment: DOCKER_HOST (unset or empty: the default
// socket); a non-empty DOCKER_TLS_VERIFY adds TLS with cert.pem, key.pem and
// ca.pem from DOCKER_CERT_PATH (unset or empty: $HOME/.docker). A certificate
// file that does not exist fails with "open PATH: no such file or directory".
Status EngineEndpointFromEnv(const Env& env, EngineEndpoint* out);

}  // namespace qbk

#endif  // QUILLBECK_ENGINE_ENDPOINT_H_
