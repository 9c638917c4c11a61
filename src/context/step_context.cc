/*
 * Assembles a step's context from an engine client and an environment, treating a null client as
 * not remote.
 */
#include "context/step_context.h"

namespace qbk {

StepContext ContextFor(EngineClient* client, std::string work_dir, const Env* env) {
  bool remote = client != nullptr && client->Endpoint().compare(0, 4, "tcp:") == 0;
  StepContext context(client, CredentialSource(env), WorkDir(std::move(work_dir), remote, env));
  context.env = env;
  return context;
}

}  // namespace qbk
