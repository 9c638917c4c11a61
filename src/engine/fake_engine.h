// An in-memory engine for unit tests: answers as told and records the calls
// it received.
#ifndef QUILLBECK_ENGINE_FAKE_ENGINE_H_
#define QUILLBECK_ENGINE_FAKE_ENGINE_H_

#include <string>
#include <vector>

#include "engine/engine_client.h"

namespace qbk {

class FakeEngine : public EngineClient {
 public:
  explicit FakeEngine(std::string endpoint = "unix:///var/run/docker.sock")
      : endpoint_(std::move(endpoint)) {}

  const std::string& Endpoint() const override { return endpoint_; }
  Status Ping() override;

  // The next Ping fails with this status when it is not OK.
  Status ping_result;
  // The operations received, in order ("Ping").
  std::vector<std::string> calls;

 private:
  std::string endpoint_;
};

}  // namespace qbk

#endif  // QUILLBECK_ENGINE_FAKE_ENGINE_H_
