#include "context/step_context.h"

namespace qbk {

StepContext ContextFor(EngineClient* client, std::string work_dir, const Env* env) {
  bool remote = client != nullptr && client->Endpoint().compare(0, 4, "tcp:") == 0;
  StepContext context;
  context.client = client;
  context.credentials = CredentialSource(env);
  context.work_dir = WorkDir(std::move(work_dir), remote, env);
  return context;
}

}  // namespace qbk
