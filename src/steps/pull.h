// Pulling an image the engine lacks, with the credentials of its registry
// and the engine's progress records in the log (PRGS).
#ifndef QUILLBECK_STEPS_PULL_H_
#define QUILLBECK_STEPS_PULL_H_

#include <string>

#include "auth/auth.h"
#include "engine/engine_client.h"
#include "log/step_log.h"

namespace qbk {

// Pulls `image` through `client`: looks up the credentials of its server in
// `source`, logs "Pull Image [IMAGE]" (DEBU, to `log`, as its progress) and
// pulls it, the "latest" tag
// when the name has neither a tag nor a digest. On failure without
// credentials, logs the hint about missing authentication
// (WarnMissingCredentials).
Status pull(EngineClient* client, const CredentialSource& source, const std::string& image,
            const StepLog& log);

// After a pull or a push (`what`: "Pull" or "Push") that failed with no
// credentials found for `server`: "WHAT may have failed due to missing
// authentication information in ~/.quillbeck" and where credentials are
// looked up (WARN, to `log`).
void WarnMissingCredentials(const char* what, const CredentialSource& source,
                            const std::string& server, const StepLog& log);

}  // namespace qbk

#endif  // QUILLBECK_STEPS_PULL_H_
