/*
 * Gets the credentials first, then hands the tagged name to the engine with a progress view on the
 * same log. The hint writer below is shared with the push step.
 */
#include "steps/pull.h"

#include "auth/auth.h"
#include "steps/transfer_status.h"
#include "util/image_name.h"

namespace qbk {

Status pull(EngineClient* client, const CredentialSource& source, const std::string& image,
            const StepLog& log) {
  Credentials credentials;
  Status s = source.ForServer(serverOfRepo(image), &credentials);
  if (!s.ok()) return s;
  log.debug().Logf("Pull Image [%s]", image.c_str());
  ProgressView progress(log);
  s = client->PullImage(WithDefaultTag(image), credentials.auth, &progress);
  // An interrupted pull returns before the hint, since being stopped says nothing about missing
  // credentials.
  if (s.IsInterrupted()) return s;
  if (!s.ok()) {
    if (!credentials.found) WarnMissingCredentials("Pull", source, serverOfRepo(image), log);
    return s;
  }
  return Status::OK();
}

void WarnMissingCredentials(const char* what, const CredentialSource& source,
                            const std::string& server, const StepLog& log) {
  log.warn().Logf("%s may have failed due to missing authentication information in ~/.quillbeck",
                  what);
  log.warn().Logf("%s", source.LookupHint(server).c_str());
}

}  // namespace qbk
