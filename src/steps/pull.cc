#include "steps/pull.h"

#include "auth/auth.h"
#include "log/loggers.h"
#include "log/qlog.h"
#include "steps/transfer_status.h"
#include "util/image_name.h"

namespace qbk {

Status pull(EngineClient* client, const CredentialSource& source, const std::string& image) {
  Credentials credentials;
  Status s = source.ForServer(serverOfRepo(image), &credentials);
  if (!s.ok()) return s;
  Debug.Logf("Pull Image [%s]", image.c_str());
  ProgressView progress;
  s = client->PullImage(WithDefaultTag(image), credentials.auth, &progress);
  if (s.IsInterrupted()) return s;
  if (!s.ok()) {
    if (!credentials.found) WarnMissingCredentials("Pull", source, serverOfRepo(image));
    return s;
  }
  return Status::OK();
}

void WarnMissingCredentials(const char* what, const CredentialSource& source,
                            const std::string& server) {
  Warn.Logf("%s may have failed due to missing authentication information in ~/.quillbeck", what);
  Warn.Logf("%s", source.LookupHint(server).c_str());
}

}  // namespace qbk
