// Drives the engine client the way a run step does, for timing against the
// docker CLI (bench/engine_client.sh):
//   engine_client_bench true IMAGE          create, start, logs, wait, remove of `true`
//   engine_client_bench seq IMAGE N         the same for `seq 1 N`, consuming the output
// Exits non-zero when anything fails.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/curl_engine.h"
#include "engine/endpoint.h"
#include "util/rand_id.h"

namespace {

struct CountingSink : qbk::StreamSink {
  size_t bytes = 0;
  size_t lines = 0;
  bool Write(std::string_view b) override {
    bytes += b.size();
    for (char c : b) lines += c == '\n';
    return true;
  }
};

int Fail(const qbk::Status& s) {
  std::fprintf(stderr, "engine_client_bench: %s\n", s.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: engine_client_bench true|seq IMAGE [N]\n");
    return 2;
  }
  std::string mode = argv[1];
  qbk::Config config;
  config.Image = argv[2];
  if (mode == "seq") {
    config.Cmd = qbk::StringList{"seq", "1", argc > 3 ? argv[3] : "2000000"};
  } else {
    config.Cmd = qbk::StringList{"true"};
  }
  qbk::EngineEndpoint ep;
  qbk::Status s = qbk::EngineEndpointFromEnv(*qbk::RealEnv(), &ep);
  std::unique_ptr<qbk::EngineClient> client;
  if (s.ok()) s = qbk::NewCurlEngineClient(ep, &client);
  if (s.ok()) s = client->Ping();
  if (!s.ok()) return Fail(s);

  std::string id;
  s = client->CreateContainer("bench-" + qbk::randomIdentifier(), config, qbk::HostConfig(), &id);
  if (!s.ok()) return Fail(s);
  s = client->StartContainer(id);
  CountingSink out, err;
  if (s.ok()) s = client->ContainerLogs(id, false, &out, &err);
  int64_t code = -1;
  if (s.ok()) s = client->WaitContainer(id, &code);
  qbk::Status removed = client->RemoveContainer(id, true, false);
  if (!s.ok()) return Fail(s);
  if (!removed.ok()) return Fail(removed);
  if (code != 0) return Fail(qbk::Errorf("exit code %lld", static_cast<long long>(code)));
  if (mode == "seq") std::fprintf(stderr, "%zu lines\n", out.lines);
  return 0;
}
