// For tests against the real engine and registry: where they are, as the
// test scripts announce them in the environment. A missing setting fails the
// test under CI and skips it elsewhere.
#ifndef QUILLBECK_TESTS_ENGINE_ENV_H_
#define QUILLBECK_TESTS_ENGINE_ENV_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "engine/curl_engine.h"
#include "engine/endpoint.h"
#include "util/rand_id.h"

namespace qbk {

// The value of `name`, or `fallback` when it is unset.
inline std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// The socket of the engine the environment names.
inline std::string EngineSocket() {
  std::string host = EnvOr("DOCKER_HOST", "unix:///var/run/docker.sock");
  return host.compare(0, 7, "unix://") == 0 ? host.substr(7) : "/var/run/docker.sock";
}

// The local test image the scripts build.
inline std::string TestImage() { return EnvOr("QBK_TEST_IMAGE", "quillbeck-test/busybox:latest"); }

// A client for the engine the environment names, as quillbeck makes it.
inline Status NewEnvClient(std::unique_ptr<EngineClient>* out) {
  EngineEndpoint endpoint;
  Status s = EngineEndpointFromEnv(*RealEnv(), &endpoint);
  return s.ok() ? NewCurlEngineClient(endpoint, out) : s;
}

// The local registry of the tests and its account.
struct RegistryEnv {
  std::string address;  // host:port
  std::string user;
  std::string password;

  // Reads QBK_TEST_REGISTRY, QBK_TEST_REGISTRY_USER, QBK_TEST_REGISTRY_PASSWORD;
  // false when the registry is not announced.
  bool Load() {
    address = EnvOr("QBK_TEST_REGISTRY", "");
    user = EnvOr("QBK_TEST_REGISTRY_USER", "");
    password = EnvOr("QBK_TEST_REGISTRY_PASSWORD", "");
    return !address.empty();
  }

  // The account's credentials with `password` in place of its own.
  RegistryAuth Auth(const std::string& pass) const {
    return RegistryAuth{user, pass, "", address, ""};
  }
  // The account as a QUILLBECK_AUTH or ~/.quillbeck entry, with `password`.
  std::string Uri(const std::string& pass) const {
    return "https://" + user + ":" + pass + "@" + address;
  }
};

// The test image tagged for a registry as
// ADDRESS/quillbeck-test/NAME-RANDOM:tRANDOM through a client of the engine
// the environment names. The tag is removed from the engine when this goes
// away. Each gets a repository of its own: when two tags of one repository
// name the same image, the engine's removal of the last tag also removes the
// repository's digest references, and two such removals side by side race
// (one of them fails with "reference does not exist").
struct RegistryTag {
  std::unique_ptr<EngineClient> client;
  std::string repo, tag;

  std::string image() const { return repo + ":" + tag; }

  Status Make(const std::string& address, const std::string& name) {
    Status s = NewEnvClient(&client);
    if (!s.ok()) return s;
    repo = address + "/quillbeck-test/" + name + "-" + randomIdentifier();
    tag = "t" + randomIdentifier();
    return client->TagImage(TestImage(), repo, tag);
  }

  ~RegistryTag() {
    if (client && !repo.empty()) (void)client->RemoveImage(image());  // best effort
  }
};

// A test that needs a real part (the engine's TLS listener, the registry,
// the tool's image): without it the test fails under CI, which always
// provides it, and skips elsewhere, saying what is missing. Returns from
// the calling function (a test body or SetUp).
#define QBK_REQUIRE(condition, what)                    \
  if (!(condition)) {                                   \
    if (std::getenv("CI") != nullptr) FAIL() << (what); \
    GTEST_SKIP() << (what);                             \
  }

// The value of the variable `name` in `var`, required as above.
#define QBK_REQUIRE_ENV(var, name)   \
  std::string var = EnvOr(name, ""); \
  QBK_REQUIRE(!var.empty(), std::string(name) + " is not set")

}  // namespace qbk

#endif  // QUILLBECK_TESTS_ENGINE_ENV_H_
