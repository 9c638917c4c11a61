// The Docker Engine as the rest of the system sees it. Steps and start-up
// depend only on this interface; CurlEngineClient speaks to a real engine and
// FakeEngine stands in for it in unit tests.
//
// Thread safety: a client is used by one thread at a time.
#ifndef QUILLBECK_ENGINE_ENGINE_CLIENT_H_
#define QUILLBECK_ENGINE_ENGINE_CLIENT_H_

#include <string>

#include "util/status.h"

namespace qbk {

class EngineClient {
 public:
  virtual ~EngineClient() = default;

  // The endpoint text the client was created for: the URL given on the
  // command line, or the one taken from the environment.
  virtual const std::string& Endpoint() const = 0;

  // Checks that the engine answers. The connection attempt is bounded in
  // time, so an engine that does not accept connections fails promptly.
  virtual Status Ping() = 0;
};

}  // namespace qbk

#endif  // QUILLBECK_ENGINE_ENGINE_CLIENT_H_
