#include "context/step_context.h"

namespace qbk {

StepContext ContextFor(EngineClient* client, std::string work_dir, const Env* env) {
  bool remote = client != nullptr && client->Endpoint().compare(0, 4, "tcp:") == 0;
  return StepContext(client, CredentialSource(env), WorkDir(std::move(work_dir), remote, env));
}

}  // namespace qbk
