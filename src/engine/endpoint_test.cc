/*
 * Tests endpoint parsing first from a table of URLs, then through environment variables. The
 * environment tests fill env_, and Env() hands it to the code through a fake, so the real
 * environment is not consulted. Certificate files are made in a temporary directory, where a test
 * controls which of them exist.
 */
#include "engine/endpoint.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "testing/fake_env.h"
#include "testing/temp_dir.h"

namespace qbk {
namespace {

TEST(EndpointTest, ParseEngineUrl) {
  struct Case {
    const char* url;
    const char* socket;
    const char* base;  // nullptr: the URL is refused
  } cases[] = {
      {"unix:///var/run/docker.sock", "/var/run/docker.sock", "http://localhost"},
      {"unix:///var/run/docker.sock/", "/var/run/docker.sock/", "http://localhost"},
      {"tcp://127.0.0.1:2375", "", "http://127.0.0.1:2375"},
      {"tcp://engine", "", "http://engine:2375"},
      {"tcp://[::1]", "", "http://[::1]:2375"},
      {"tcp://[::1]:7", "", "http://[::1]:7"},
      {"tcp://h:1/prefix/", "", "http://h:1/prefix"},
      {"127.0.0.1:99", "", "http://127.0.0.1:99"},
      {"http://h:5", "", "http://h:5"},
      {"https://h:6", "", "https://h:6"},
      {"unix://", nullptr, nullptr},
      {"tcp://", nullptr, nullptr},
      {"tcp://:80", nullptr, nullptr},
      {"ftp://h", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    EngineEndpoint ep;
    Status s = ParseEngineUrl(c.url, FakeEnv(), &ep);
    // A refused URL has no endpoint to compare, and its null `socket` must not reach the string
    // comparison below.
    if (c.base == nullptr) {
      EXPECT_FALSE(s.ok()) << c.url;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.url << ": " << s.message();
    EXPECT_EQ(ep.url, c.url);
    EXPECT_EQ(ep.unix_socket, c.socket) << c.url;
    EXPECT_EQ(ep.base_url, c.base) << c.url;
    EXPECT_FALSE(ep.tls);
  }
}

class EnvEndpointTest : public ::testing::Test {
 protected:
  // One byte is enough, since the endpoint code checks that a file exists and does not read it.
  void Touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }

  // Copies env_ on each call, so a test that changes env_ must call Env() again for the change to
  // be seen.
  const FakeEnv& Env() {
    fake_.vars = env_;
    return fake_;
  }

  // Must stay ahead of dir_, whose initializer reads tmp_.path(); members are initialized in the
  // order they are declared.
  ScopedTempDir tmp_{"endpoint"};
  std::string dir_ = tmp_.path();
  std::map<std::string, std::string> env_;
  FakeEnv fake_;
};

TEST_F(EnvEndpointTest, DefaultsToTheLocalSocket) {
  EngineEndpoint ep;
  ASSERT_TRUE(EngineEndpointFromEnv(Env(), &ep).ok());
  EXPECT_EQ(ep.url, "unix:///var/run/docker.sock");
  EXPECT_EQ(ep.unix_socket, "/var/run/docker.sock");
  // An empty value must act like an unset one.
  env_["DOCKER_HOST"] = "";
  ASSERT_TRUE(EngineEndpointFromEnv(Env(), &ep).ok());
  EXPECT_EQ(ep.url, "unix:///var/run/docker.sock");
}

TEST_F(EnvEndpointTest, DockerHostWithoutTlsVerifyIsPlain) {
  env_["DOCKER_HOST"] = "tcp://127.0.0.1:2376";
  // The directory holds no certificates, so the call could not succeed if this variable alone
  // turned TLS on.
  env_["DOCKER_CERT_PATH"] = dir_;
  EngineEndpoint ep;
  ASSERT_TRUE(EngineEndpointFromEnv(Env(), &ep).ok());
  EXPECT_EQ(ep.url, "tcp://127.0.0.1:2376");
  EXPECT_EQ(ep.base_url, "http://127.0.0.1:2376");
  EXPECT_FALSE(ep.tls);
}

TEST_F(EnvEndpointTest, TlsVerifyUsesTheCertificateDirectory) {
  Touch("ca.pem");
  Touch("cert.pem");
  Touch("key.pem");
  env_["DOCKER_HOST"] = "tcp://127.0.0.1:2376";
  env_["DOCKER_TLS_VERIFY"] = "1";
  env_["DOCKER_CERT_PATH"] = dir_;
  EngineEndpoint ep;
  ASSERT_TRUE(EngineEndpointFromEnv(Env(), &ep).ok());
  EXPECT_TRUE(ep.tls);
  EXPECT_EQ(ep.base_url, "https://127.0.0.1:2376");
  EXPECT_EQ(ep.ca_file, dir_ + "/ca.pem");
  EXPECT_EQ(ep.cert_file, dir_ + "/cert.pem");
  EXPECT_EQ(ep.key_file, dir_ + "/key.pem");
}

TEST_F(EnvEndpointTest, MissingCertificateFileFails) {
  for (const char* missing : {"ca.pem", "cert.pem", "key.pem"}) {
    // Clears the files of the previous round, so that only `missing` is absent in this one.
    std::system(("rm -f " + dir_ + "/*.pem").c_str());
    for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) {
      if (std::string(f) != missing) Touch(f);
    }
    // DOCKER_HOST stays unset, which shows that the files are checked for the default socket as
    // well.
    env_["DOCKER_TLS_VERIFY"] = "1";
    env_["DOCKER_CERT_PATH"] = dir_;
    EngineEndpoint ep;
    Status s = EngineEndpointFromEnv(Env(), &ep);
    EXPECT_EQ(s.message(), "open " + dir_ + "/" + missing + ": no such file or directory");
  }
}

TEST_F(EnvEndpointTest, CertificatesDefaultToDotDockerInHome) {
  env_["DOCKER_TLS_VERIFY"] = "yes";
  env_["HOME"] = dir_;
  EngineEndpoint ep;
  Status s = EngineEndpointFromEnv(Env(), &ep);
  // Nothing creates .docker here; the path in the error is what shows which directory was chosen.
  // ca.pem is named because it is checked first.
  EXPECT_EQ(s.message(), "open " + dir_ + "/.docker/ca.pem: no such file or directory");
}

}  // namespace
}  // namespace qbk
