/*
 * Records each Ping, then answers with the status in ping_result.
 */
#include "engine/fake_engine.h"

namespace qbk {

Status FakeEngine::Ping() {
  calls.push_back("Ping");
  return ping_result;
}

}  // namespace qbk
